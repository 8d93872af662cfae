#pragma once
// The frame every kv_ function follows: it holds the current session for the whole call
// (a kv_close on another thread cannot free it underneath), the initialisation check with
// its notice, and the conversion of anything thrown inside into the function's failure
// result, so that no exception reaches a C caller.
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "connection/HostPoll.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "kivolib.h"
#include "kivolib/Commands.h"
#include "protocol/ByteView.h"
#include "protocol/Diagnostics.h"

namespace kv {

// Holds the current session for as long as it lives and makes it the one this thread's
// kivolib code uses (InitialisedCache, Client); nested calls see the outer call's session.
class SessionHold {
 public:
  SessionHold();
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  kivo::Session* get() const { return session_.get(); }
  // The session the calling thread holds, or null.
  static kivo::Session* Held() noexcept;

 private:
  std::shared_ptr<kivo::Session> session_;
  kivo::Session* previous_;
};

// The held session's cache when its start-up is complete (Session::Ready: the configuration
// and the stimulation addresses) and the cache holds the complete configuration, else null.
// Outside a call's hold (a check before the frame) it looks at the current session.
inline KivoCache* InitialisedCache() {
  kivo::Session* s = SessionHold::Held();
  std::shared_ptr<kivo::Session> current;
  if (s == nullptr) {
    current = kivo::CurrentSession();
    s = current.get();
  }
  if (s == nullptr || s->Closing() || !s->Ready()) return nullptr;
  KivoCache* cache = &s->Cache();
  return cache->IsInit() ? cache : nullptr;
}

// The held session's client; only inside a call that found the session.
inline KivoClient& Client() { return SessionHold::Held()->Client(); }

// True when the held session closed during the call.
inline bool SessionClosed() {
  kivo::Session* s = SessionHold::Held();
  return s != nullptr && s->Closing();
}

// The calling thread's last failure (kv_last_error, kv_last_error_text). Every kv_ function
// clears it on entry (through its frame, or ClearError for the few without one).
void ClearError() noexcept;
void SetError(int code, const char* text) noexcept;
int LastError() noexcept;

// Records `code` with the text and reports the text through the diagnostics sink, on the
// stream the function has always printed to: the failure a caller can both read and see.
void Fail(int code, kivo::LogStream stream, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// Records `code` with the text, printing nothing (for failures that always were silent).
void FailQuietly(int code, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// "<name>: kivolib not initialized" on standard output, recorded as KV_ERR_NOT_OPEN.
void NotInitialised(const char* name) noexcept;

// The shared diagnostic form: the function's name, a colon and a blank, then the message,
// on standard error. Recorded with `code` (KV_ERR_ARGUMENT unless given).
void ErrMsg(const char* name, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void ErrMsgCode(int code, const char* name, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// False when the held session's link ended on its own (the packet server closed or reset
// the connection): records KV_ERR_LINK_LOST with "lost the link to the packet server: ..."
// and, under `name` (not null), prints "<name>: <that text>" on standard error.
bool LinkAlive(const char* name) noexcept;
// False when the held session has a stale limit and its newest packet is older: records
// KV_ERR_STALE ("no packet from the instrument for 812 ms (stale after 500 ms)"), printed
// as LinkAlive prints. The data functions (time, windows, events) ask it first.
bool Fresh(const char* name) noexcept;

// Runs `body(cache)` for a function that needs the initialised cache. Without it, prints the
// notice under `name` (unless name is null) and answers `notInit`; anything thrown inside
// answers `failure`.
//
// The last-error code: cleared on entry; KV_ERR_NOT_OPEN without the cache;
// KV_ERR_INTERRUPTED when the host interrupted the command that runs the call
// (connection/HostPoll.h) and the call failed; KV_ERR_CLOSED when the session closed during
// the call and the call failed; KV_ERR_INTERNAL for anything thrown (with its text); and a
// failure result whose body named no code is recorded as KV_ERR_INTERNAL, so a failure
// never reads KV_OK. A lost link answers `failure` with KV_ERR_LINK_LOST before the body
// runs.
void NoteClosed() noexcept;
void NoteInterrupted() noexcept;
// True (after recording KV_ERR_INTERRUPTED) when the host interrupted the calling thread's
// waits: a wait that ended without its answer ended for that reason, not a time-out.
bool Interrupted() noexcept;
// In a catch-all: nothing of the library's throws anything but a std::exception, so anything
// else comes from the host (through a caller's progress reporter, say). On a thread with a
// host poll it is kept there for the caller to raise again, and the call reads
// KV_ERR_INTERRUPTED; never a quiet failure of its own.
void KeepHostException() noexcept;
// The one frame of every C entry: it holds the session for the whole call (the calling
// thread's acting session, else the default one), checks the initialised cache and the
// link, runs `body(cache)` and turns what went wrong into the last-error code, by one set of
// rules for every function. `kind` says what the function's result is:
//   SuccessOrFailure: a result equal to `failure` is a failure (the kv_ functions: a failure
//     result whose body named no code is recorded as KV_ERR_INTERNAL);
//   Values: results are answers, and only a recorded code is a failure (the command layer,
//     kivolib/Commands.h, whose results are values such as a property's bytes).
enum class Results { SuccessOrFailure, Values };

template <Results kind, typename Result, typename Body>
Result Framed(const char* name, Result notInit, Result failure, Body body) noexcept {
  ClearError();
  try {
    const SessionHold hold;
    KivoCache* cache = InitialisedCache();
    if (cache == nullptr) {
      if (name != nullptr) {
        NotInitialised(name);
      } else {
        FailQuietly(KV_ERR_NOT_OPEN, "kivolib not initialized");
      }
      return notInit;
    }
    if (!LinkAlive(name)) return failure;
    Result result = body(*cache);
    bool failed = LastError() != KV_OK;
    if constexpr (kind == Results::SuccessOrFailure) failed = failed || result == failure;
    if (failed && kivo::HostInterruptPending()) {
      NoteInterrupted();
      return result;
    }
    if (failed && SessionClosed()) {
      NoteClosed();
      return result;
    }
    if (failed && LastError() == KV_OK) {
      FailQuietly(KV_ERR_INTERNAL, "%s failed", name != nullptr ? name : "kivolib call");
    }
    return result;
  } catch (const std::exception& e) {
    if (!Interrupted()) FailQuietly(KV_ERR_INTERNAL, "%s", e.what());
    return failure;
  } catch (...) {
    KeepHostException();
    if (!Interrupted()) FailQuietly(KV_ERR_INTERNAL, "unknown failure");
    return failure;
  }
}

// A kv_ function: prints the not-initialised notice under `name` (unless null) and answers
// `notInit` without the cache; anything thrown inside answers `failure`.
template <typename Result, typename Body>
Result Guarded(const char* name, Result notInit, Result failure, Body body) noexcept {
  return Framed<Results::SuccessOrFailure>(name, notInit, failure, body);
}

template <typename Body>
int Guarded(const char* name, Body body) noexcept {
  return Guarded<int>(name, -1, -1, body);
}

// A looked-up property (the cache's copy, taken under its lock) as bytes of our own; empty
// when the property is absent.
inline std::vector<uint8_t> Copy(const CachedProperty& property) {
  return property.empty() ? std::vector<uint8_t>()
                          : std::vector<uint8_t>(property.data(), property.data() + property.size());
}

// A function of the command layer (kivolib/Commands.h): quiet, and its results are values
// (`fallback` when it cannot answer). The same frame as the kv_ functions'.
template <typename Result, typename Body>
Result Answer(Result fallback, Body body) noexcept {
  return Framed<Results::Values>(nullptr, fallback, fallback, body);
}

// A looked-up property as the command layer hands it on: a copy of its bytes and where it is.
inline Property FoundProperty(const CachedProperty& stored, int module, int id) {
  Property p;
  p.bytes = Copy(stored);
  p.module = module;
  p.id = id;
  return p;
}

// snprintf(buffer, size, "%s", text), for the text functions; nothing for a null buffer or
// a size below 1.
void PutText(char* buffer, int size, const char* text);

}  // namespace kv
