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
    mexPrintf("%s", line.c_str());
    FlushConsole();
  };
}

}  // namespace KivoMexFcn
