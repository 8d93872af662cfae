#pragma once
// The frame of the command layer (kivolib/Commands.h): like kv::Guarded, but quiet and
// without turning an ordinary answer into a failure, for functions whose results are values
// rather than success or failure. It holds the session for the whole call, as Guarded does;
// a failure while the host interrupted the command reads KV_ERR_INTERRUPTED, one while the
// session closed KV_ERR_CLOSED, and a lost link KV_ERR_LINK_LOST.
#include "LibFrame.h"
#include "kivolib/Commands.h"

namespace kv {

// A looked-up property as the command layer hands it on: a copy of its bytes and where it is.
inline Property FoundProperty(const CachedProperty& stored, int module, int id) {
  Property p;
  p.bytes = Copy(stored);
  p.module = module;
  p.id = id;
  return p;
}

template <typename Result, typename Body>
Result Answer(Result fallback, Body body) noexcept {
  ClearError();
  try {
    const SessionHold hold;
    KivoCache* cache = InitialisedCache();
    if (cache == nullptr) {
      FailQuietly(KV_ERR_NOT_OPEN, "kivolib not initialized");
      return fallback;
    }
    if (!LinkAlive(nullptr)) return fallback;
    Result result = body(*cache);
    if (LastError() != KV_OK && kivo::HostInterruptPending()) {
      NoteInterrupted();
    } else if (LastError() != KV_OK && SessionClosed()) {
      NoteClosed();
    }
    return result;
  } catch (const std::exception& e) {
    if (!Interrupted()) FailQuietly(KV_ERR_INTERNAL, "%s", e.what());
    return fallback;
  } catch (...) {
    KeepHostException();
    if (!Interrupted()) FailQuietly(KV_ERR_INTERNAL, "unknown failure");
    return fallback;
  }
}

}  // namespace kv
