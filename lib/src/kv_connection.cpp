// kivolib's connection functions: open over either link, close.
#include <cstdio>
#include <string>

#include "LibFrame.h"
#include "kivolib.h"

namespace {

using namespace Network::OperNetwork;

// What both opens do around the link's start: refuse while connected (closing that
// connection), otherwise start, run the handshake and keep the connection only when the
// cache is complete.
template <typename Start>
int Open(Start start) noexcept {
  try {
    if (gKivoClient == nullptr) {
      start();
      InitKivoCache();
      if (kv::InitialisedCache() != nullptr) return 0;
    }
    NetworkShutdown();
  } catch (...) {
    try {
      NetworkShutdown();
    } catch (...) {
    }
  }
  return -1;
}

std::string Address(const char* address) { return address != nullptr ? std::string(address) : std::string(); }

}  // namespace

extern "C" {

int kv_open(void) { return kv_open_addr(nullptr); }

int kv_open_addr(const char* address) {
  const std::string a = Address(address);
  return Open([&a] { StartUDPOper(a); });
}

int kv_open_tcp(void) { return kv_open_tcp_addr(nullptr); }

int kv_open_tcp_addr(const char* address) {
  (void)address;
  // The TCP link is not part of this build yet.
  std::fputs("kv_open_tcp: the TCP link is not available\n", stderr);
  return -1;
}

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
