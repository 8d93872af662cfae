#include "kivomex/ConsoleProgress.h"

#include <string>

#include "kivomex/MexApi.h"

namespace KivoMexFcn {

namespace {

// Shows what was printed now rather than when the command returns. The host evaluates
// the flush without raising: an error there must not leave the command mid-way.
void FlushConsole() {
#if defined(HAVE_OCTAVE)
  mexEvalString("fflush(stdout);");
#elif defined(MATLAB_MEX_FILE)
  if (mxArray* failure = mexEvalStringWithTrap("drawnow nocallbacks;")) mxDestroyArray(failure);
#endif
}

}  // namespace

kivo::WaitProgressFn ConsoleProgress() {
  return [](const kivo::WaitProgress& progress) {
    const std::string line = "kivomex: " + kivo::WaitProgressText(progress) + "\n";
    const auto show = [&line] {
      mexPrintf("%s", line.c_str());
      FlushConsole();
    };
    if (kivo::HostPoll* host = kivo::HostPoll::Current()) {
      host->Run(show);
    } else {
      show();
    }
  };
}

kivo::HostPoll::Call InterruptPoll() {
#if defined(HAVE_OCTAVE) || defined(KIVOMEX_TEST_HOST)
  return [] { mexEvalString(""); };
#else
  return kivo::HostPoll::Call();
#endif
}

}  // namespace KivoMexFcn
