// kivolib's connection functions: open over either link, close.
#include <string>

#include "LibFrame.h"
#include "kivolib.h"

namespace {

using namespace Network::OperNetwork;

// What both opens do around the link's start: refuse while connected (closing that
// connection), otherwise start, run the handshake and keep the connection only when the
// cache is complete.
int Open(const char* address, bool tcp) noexcept {
  try {
    if (gKivoClient == nullptr) {
      const std::string a = address != nullptr ? std::string(address) : std::string();
      if (tcp) {
        StartTCPOper(a);
      } else {
        StartUDPOper(a);
      }
      InitKivoCache();
      if (kv::InitialisedCache() != nullptr) return 0;
    }
    NetworkShutdown();
  } catch (...) {
    NetworkShutdown();  // throws nothing
  }
  return -1;
}

}  // namespace

extern "C" {

int kv_open(void) { return kv_open_addr(nullptr); }

int kv_open_addr(const char* address) { return Open(address, false); }

int kv_open_tcp(void) { return kv_open_tcp_addr(nullptr); }

int kv_open_tcp_addr(const char* address) { return Open(address, true); }

int kv_close(void) {
  try {
    const bool initialised = kv::InitialisedCache() != nullptr;
    if (gKivoClient != nullptr || gKivoCache != nullptr || pNetwork != nullptr) NetworkShutdown();
    return initialised ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
