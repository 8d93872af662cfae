// kivolib's sessions: opening and closing one connection of several. Their kvs_ functions
// are generated (kvs_forms.cpp).
#include <memory>
#include <new>
#include <string>

#include "LibFrame.h"
#include "SessionHandle.h"
#include "kivolib.h"
#include "kivolib/Commands.h"

extern "C" {

// The open succeeds only when the session exists, is not closing, is ready and its cache has been
// initialised. Any other outcome closes whatever was opened and leaves *out null, with the error
// chosen by cause: a session closed during the open is noted as closed, a link that never started
// is a lost link, and a link that started without delivering the configuration is a timeout.
int kv_session_open(const char* address, int tcp, kv_session** out) {
  kv::ClearError();
  if (out == nullptr) {
    kv::FailQuietly(KV_ERR_ARGUMENT, "kv_session_open: a null handle pointer");
    return -1;
  }
  *out = nullptr;
  // Declared outside the try so that the catch can still close a session that was opened before
  // the throw.
  std::shared_ptr<kivo::Session> mine;
  try {
    const std::string a = address != nullptr ? std::string(address) : std::string();
    bool started = false;
    // The started flag is what later tells a link that never came up apart from a configuration
    // that never arrived.
    mine = Network::OperNetwork::OpenSession(tcp != 0, a, &started);
    Network::OperNetwork::InitKivoCache(mine, kivo::WaitProgressFn());
    if (mine != nullptr && !mine->Closing() && mine->Ready() && mine->Cache().IsInit()) {
      // The handle shares ownership of the session. A nothrow allocation lets an out-of-memory
      // case close the session and return -1 instead of throwing.
      auto* handle = new (std::nothrow) kv_session{mine};
      if (handle == nullptr) {
        mine->Close();
        kv::FailQuietly(KV_ERR_INTERNAL, "kv_session_open: out of memory");
        return -1;
      }
      {
        const kv::ActOn on(handle);
        kv::NoteStimEnableAtStart();
      }
      // Errors recorded by the start-up note are cleared, so a successful open reports no error.
      kv::ClearError();
      *out = handle;
      return 0;
    }
    // Closing() is read before this function's own Close(), so a close that happened during the
    // open is told apart from the close made here.
    const bool closed = mine != nullptr && mine->Closing();
    if (mine != nullptr) mine->Close();
    if (closed) {
      kv::NoteClosed();
    } else if (!started) {
      kv::FailQuietly(KV_ERR_LINK_LOST, "the %s link could not start", tcp != 0 ? "TCP" : "UDP");
    } else {
      kv::FailQuietly(KV_ERR_TIMEOUT, "the instrument's configuration did not arrive in time");
    }
  } catch (...) {
    if (mine != nullptr) mine->Close();
    kv::FailQuietly(KV_ERR_INTERNAL, "open failed");
  }
  return -1;
}

int kv_session_close(kv_session* s) {
  kv::ClearError();
  if (s == nullptr) {
    kv::FailQuietly(KV_ERR_ARGUMENT, "kv_session_close: a null session");
    return -1;
  }
  // The handle is deleted on every return, including the -1 below, so the caller must not use s
  // again whatever the result.
  const std::unique_ptr<kv_session> handle(s);
  handle->session->Close();
  // Closed all the same; the switch-off's report is already on the log sink.
  if (!handle->session->ClosedWithStimOff()) {
    kv::FailQuietly(KV_ERR_STIM_NOT_OFF, "%s",
                    "the switch-off of stimulation at close could not be confirmed: stimulation may still be on");
    return -1;
  }
  return 0;
}

}  // extern "C"
