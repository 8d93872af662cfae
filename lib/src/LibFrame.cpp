/*
 * Keeps each thread's last kivolib failure as a code and a fixed-size text, and tracks which
 * session the thread's current call holds. SessionHold sets the held session only in the outermost
 * call and puts back the previous one when it ends, so nested calls share the outer call's
 * session. LinkAlive and Fresh read that held session and record KV_ERR_LINK_LOST or KV_ERR_STALE.
 * Fail, ErrMsg and ErrMsgCode record the failure and also log it, while FailQuietly and SetError
 * only record it. kv_last_error and kv_last_error_text hand the record to C callers, per thread.
 */
#include "LibFrame.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kv {

namespace {

// The calling thread's last failure. The text lives in a fixed buffer, so recording a
// failure never allocates (it may run where memory has just run out).
thread_local int tCode = KV_OK;
// Texts are cut to 511 characters plus the terminator; kv_last_error_text returns this buffer
// itself, so its pointer shows the calling thread's record and changes with that thread's next
// failure.
thread_local char tText[512] = "";

void Record(int code, const char* format, va_list args) noexcept {
  tCode = code;
  // A formatting error leaves an empty text rather than whatever vsnprintf left in the buffer.
  if (std::vsnprintf(tText, sizeof tText, format, args) < 0) tText[0] = '\0';
}

// The recorded text without a trailing newline.
void TrimNewline() noexcept {
  // For example "timeout\r\n" becomes "timeout"; an empty text stays empty.
  size_t n = std::char_traits<char>::length(tText);
  while (n > 0 && (tText[n - 1] == '\n' || tText[n - 1] == '\r')) tText[--n] = '\0';
}

// The session the thread's kivolib call holds.
thread_local kivo::Session* tHeld = nullptr;

}  // namespace

// session_ keeps the current session alive while the hold lasts; previous_ is what the destructor
// restores, which is null for the outermost hold.
SessionHold::SessionHold() : session_(kivo::CurrentSession()), previous_(tHeld) {
  // A nested call keeps using the outer call's session.
  if (tHeld == nullptr) tHeld = session_.get();
}

SessionHold::~SessionHold() { tHeld = previous_; }

kivo::Session* SessionHold::Held() noexcept { return tHeld; }

namespace {

// Records `code` with `text`, printed under `name` when it is given.
void FailWith(int code, const char* name, const std::string& text) noexcept {
  if (name != nullptr) {
    Fail(code, kivo::LogStream::Err, "%s: %s\n", name, text.c_str());
  } else {
    SetError(code, text.c_str());
  }
}

}  // namespace

bool LinkAlive(const char* name) noexcept {
  try {
    kivo::Session* s = SessionHold::Held();
    // With no held session there is no link to check, so the call goes on.
    if (s == nullptr) return true;
    const std::string lost = s->LinkLost();
    if (lost.empty()) return true;
    FailWith(KV_ERR_LINK_LOST, name, lost);
  } catch (...) {
    // Building the strings may throw; the fallback text is a literal, so recording it does not
    // allocate.
    SetError(KV_ERR_INTERNAL, "out of memory");
  }
  return false;
}

bool Fresh(const char* name) noexcept {
  try {
    kivo::Session* s = SessionHold::Held();
    if (s == nullptr) return true;
    const std::string stale = s->Staleness();
    if (stale.empty()) return true;
    FailWith(KV_ERR_STALE, name, stale);
  } catch (...) {
    SetError(KV_ERR_INTERNAL, "out of memory");
  }
  return false;
}

void NoteClosed() noexcept { SetError(KV_ERR_CLOSED, "the connection was closed during the call"); }

void NoteInterrupted() noexcept {
  // An interrupt already recorded keeps its existing text.
  if (tCode != KV_ERR_INTERRUPTED) SetError(KV_ERR_INTERRUPTED, "interrupted");
}

void KeepHostException() noexcept {
  if (kivo::HostPoll* host = kivo::HostPoll::Current()) host->Keep(std::current_exception());
}

bool Interrupted() noexcept {
  if (!kivo::HostInterruptPending()) return false;
  NoteInterrupted();
  return true;
}

void ClearError() noexcept {
  tCode = KV_OK;
  tText[0] = '\0';
}

void SetError(int code, const char* text) noexcept {
  tCode = code;
  PutText(tText, static_cast<int>(sizeof tText), text != nullptr ? text : "");
  TrimNewline();
}

int LastError() noexcept { return tCode; }

void Fail(int code, kivo::LogStream stream, const char* format, ...) noexcept {
  // The text is formatted into 4096 bytes and logged in full, but SetError keeps at most its first
  // 511 characters.
  char text[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  SetError(code, text);
  kivo::LogText(kivo::LogLevel::Error, stream, text);
}

void FailQuietly(int code, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Record(code, format, args);
  va_end(args);
  TrimNewline();
}

void NotInitialised(const char* name) noexcept {
  Fail(KV_ERR_NOT_OPEN, kivo::LogStream::Out, "%s: kivolib not initialized\n", name);
}

namespace {

void ErrMsgV(int code, const char* name, const char* format, va_list args) noexcept {
  char message[3500];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  Fail(code, kivo::LogStream::Err, "%s: %s", name, message);
}

}  // namespace

void ErrMsg(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrMsgV(KV_ERR_ARGUMENT, name, format, args);
  va_end(args);
}

void ErrMsgCode(int code, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrMsgV(code, name, format, args);
  va_end(args);
}

void PutText(char* buffer, int size, const char* text) {
  // A null buffer or a size below 1 leaves nothing written.
  if (buffer == nullptr || size < 1) return;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

}  // namespace kv

extern "C" {

int kv_last_error(void) { return kv::LastError(); }

const char* kv_last_error_text(void) { return kv::tText; }

// Everything kivolib hands out is allocated with this library's malloc (calloc).
void kv_free(void* pointer) { std::free(pointer); }

void kv_set_log(kv_log_fn fn, void* ctx) {
  kivo::SetLogSink(fn, ctx);
}

}  // extern "C"
