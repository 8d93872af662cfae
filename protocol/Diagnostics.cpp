#include "protocol/Diagnostics.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace kivo {

namespace {

// The installed sink. Reports take the lock only to copy the pair, so a sink may itself
// report or install another sink without deadlock.
std::mutex gSinkMutex;
LogSinkFn gSink = nullptr;
void* gSinkCtx = nullptr;
HostLogSinkFn gHostSink = nullptr;
void* gHostCtx = nullptr;

}  // namespace

void WriteDefault(LogStream stream, const char* text) noexcept {
  std::FILE* out = stream == LogStream::Out ? stdout : stderr;
  std::fputs(text, out);
  std::fflush(out);
}

void SetHostLogSink(HostLogSinkFn fn, void* ctx) noexcept {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gHostSink = fn;
  gHostCtx = fn != nullptr ? ctx : nullptr;
}

void SetLogSink(LogSinkFn fn, void* ctx) noexcept {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gSink = fn;
  gSinkCtx = fn != nullptr ? ctx : nullptr;
}

void LogText(LogLevel level, LogStream stream, const char* given) noexcept {
  if (given == nullptr) return;
  // Every diagnostic is a line: a text without its line end (several messages of the system
  // are defined without one) gets one, so that the next does not run on after it.
  char ended[4098];
  const char* text = given;
  const size_t length = std::strlen(given);
  if (length > 0 && given[length - 1] != '\n') {
    const size_t kept = length < sizeof ended - 2 ? length : sizeof ended - 2;
    std::memcpy(ended, given, kept);
    ended[kept] = '\n';
    ended[kept + 1] = '\0';
    text = ended;
  }
  LogSinkFn fn;
  void* ctx;
  HostLogSinkFn host;
  void* hostCtx;
  {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    fn = gSink;
    ctx = gSinkCtx;
    host = gHostSink;
    hostCtx = gHostCtx;
  }
  try {
    if (fn != nullptr) {
      fn(static_cast<int>(level), text, ctx);
    } else if (host != nullptr) {
      host(level, stream, text, hostCtx);
    } else {
      WriteDefault(stream, text);
    }
  } catch (...) {
    // A sink that throws loses its text; the system goes on.
  }
}

void LogV(LogLevel level, LogStream stream, const char* format, va_list args) noexcept {
  char text[4096];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  LogText(level, stream, text);
}

void Log(LogLevel level, LogStream stream, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  LogV(level, stream, format, args);
  va_end(args);
}

}  // namespace kivo
