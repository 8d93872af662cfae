#pragma once
// The one place every diagnostic of the system goes through. By default a text is written
// to the stream it has always gone to (standard output or standard error, byte for byte);
// a program may install a sink of its own (kivolib's kv_set_log, the plug-in's console)
// and restore the default with a null sink. Safe from any thread: the sink is called on
// the thread that reports, never with a lock of the system held by this module.
#include <cstdarg>

namespace kivo {

enum class LogLevel : int { Error = 1, Warning = 2, Info = 3 };

// Where the default sink writes a text.
enum class LogStream : int { Out, Err };

// A sink receives the level, the whole text (as the default prints it: one line, ending in
// its newline) and the context it was installed with.
using LogSinkFn = void (*)(int level, const char* text, void* ctx);

// Installs `fn` with `ctx`; a null `fn` restores the default.
void SetLogSink(LogSinkFn fn, void* ctx) noexcept;

// A host's sink, told the stream as well (the plug-in's console keeps each text on its
// stream and also shows it to the user). Used when no sink of SetLogSink is installed; a
// null `fn` removes it.
using HostLogSinkFn = void (*)(LogLevel level, LogStream stream, const char* text, void* ctx);
void SetHostLogSink(HostLogSinkFn fn, void* ctx) noexcept;

// What the default sink does: `text` on its stream, unchanged (LogText has ended it).
void WriteDefault(LogStream stream, const char* text) noexcept;

// Reports a printf-style text. Never throws; a text longer than 4 KiB is cut.
void Log(LogLevel level, LogStream stream, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void LogV(LogLevel level, LogStream stream, const char* format, va_list args) noexcept;

// A whole text, as given, ended with a newline when it has none (texts of 4 KiB and more
// are cut to end there).
void LogText(LogLevel level, LogStream stream, const char* text) noexcept;

}  // namespace kivo
