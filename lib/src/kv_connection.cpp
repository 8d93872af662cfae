// kivolib's connection functions: open over either link, close.
#include <memory>
#include <string>

#include "LibFrame.h"
#include "kivolib.h"
#include "kivolib/Commands.h"

namespace {

using namespace Network::OperNetwork;

// What both opens do around the link's start: refuse while connected (closing that
// connection), otherwise start, run the handshake and keep the connection only when the
// cache is complete. Calls of other threads that hold the session being closed end with
// their failure (KV_ERR_CLOSED); it is freed when the last of them has left.
int Open(const char* address, bool tcp) noexcept {
  kv::ClearError();
  std::shared_ptr<kivo::Session> mine;
  try {
    if (kivo::CurrentSession() != nullptr) {
      NetworkShutdown();
      kv::FailQuietly(KV_ERR_REFUSED, "a connection was open: it is closed now");
      return -1;
    }
    const std::string a = address != nullptr ? std::string(address) : std::string();
    bool started = false;
    // The session this call made: the handshake runs on it and a failure closes it, even
    // when a close on another thread has ended it (or another open replaced it) meanwhile.
    mine = StartSession(tcp, a, &started);
    InitKivoCache(mine, kivo::WaitProgressFn());
    if (mine != nullptr && !mine->Closing() && mine->Ready() && mine->Cache().IsInit()) {
      kv::NoteStimEnableAtStart();
      kv::ClearError();
      return 0;
    }
    const bool closed = mine != nullptr && mine->Closing();
    CloseSession(mine);
    if (closed) {
      kv::NoteClosed();
    } else if (!started) {
      kv::FailQuietly(KV_ERR_LINK_LOST, "the %s link could not start", tcp ? "TCP" : "UDP");
    } else {
      kv::FailQuietly(KV_ERR_TIMEOUT, "the instrument's configuration did not arrive in time");
    }
  } catch (...) {
    // Nothing this open started stays running (both throw nothing).
    if (mine != nullptr) {
      CloseSession(mine);
    } else {
      NetworkShutdown();
    }
    kv::FailQuietly(KV_ERR_INTERNAL, "open failed");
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
  kv::ClearError();
  try {
    const bool initialised = kv::InitialisedCache() != nullptr;
    const std::shared_ptr<kivo::Session> closing = kivo::CurrentSession();
    if (closing != nullptr) NetworkShutdown();
    // Closed all the same; the switch-off's report is already on the log sink.
    if (closing != nullptr && closing->Closing() && !closing->ClosedWithStimOff()) {
      kv::FailQuietly(KV_ERR_STIM_NOT_OFF, "%s", "the switch-off of stimulation at close could not be confirmed: stimulation may still be on");
      return -1;
    }
    if (initialised) return 0;
    kv::FailQuietly(KV_ERR_NOT_OPEN, "no initialised connection was open");
    return -1;
  } catch (...) {
    kv::FailQuietly(KV_ERR_INTERNAL, "close failed");
    return -1;
  }
}

}  // extern "C"
