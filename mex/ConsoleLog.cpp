#include "kivomex/ConsoleLog.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "kivomex/MexApi.h"
#include "protocol/Diagnostics.h"

namespace KivoMexFcn {
namespace ConsoleLog {

namespace {

// The queue lives for the plug-in's whole life (state the host's console requires): texts
// reported on any thread wait here for the host's thread.
struct Queue {
  std::mutex mutex;
  std::deque<std::string> texts;
  size_t dropped = 0;
};

Queue& TheQueue() {
  static Queue* const q = new Queue();  // never destroyed: other threads may report at exit
  return *q;
}

// Whether the host's user sees the process's standard error. Octave's (octave-cli, the
// terminal, and the GUI, whose command window shows both streams) does: a text mirrored there
// would show twice. MATLAB's desktop does not: its command window shows only what the
// plug-in prints with mexPrintf. Told apart when the plug-in is built: Octave's mex.h defines
// HAVE_OCTAVE; MATLAB's and the test host's do not.
#if defined(HAVE_OCTAVE)
constexpr bool kHostShowsStandardError = true;
#else
constexpr bool kHostShowsStandardError = false;
#endif

void Sink(kivo::LogLevel /*level*/, kivo::LogStream stream, const char* text, void* /*ctx*/) {
  kivo::WriteDefault(stream, text);
  if (stream != kivo::LogStream::Err || kHostShowsStandardError) return;
  Queue& q = TheQueue();
  const std::lock_guard<std::mutex> hold(q.mutex);
  if (q.texts.size() >= kMaxQueued) {
    ++q.dropped;
    return;
  }
  q.texts.emplace_back(text);
}

}  // namespace

void Install() { kivo::SetHostLogSink(&Sink, nullptr); }

void Remove() { kivo::SetHostLogSink(nullptr, nullptr); }

void ShowQueued() {
  std::deque<std::string> texts;
  size_t dropped = 0;
  {
    Queue& q = TheQueue();
    const std::lock_guard<std::mutex> hold(q.mutex);
    texts.swap(q.texts);
    dropped = q.dropped;
    q.dropped = 0;
  }
  // mexPrintf returns normally (unlike a warning, which a user may turn into an error).
  for (const std::string& text : texts) mexPrintf("%s", text.c_str());
  if (dropped > 0) mexPrintf("kivomex: %zu more diagnostics not shown (see standard error)\n", dropped);
}

}  // namespace ConsoleLog
}  // namespace KivoMexFcn
