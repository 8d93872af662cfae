// 'stim': sends a stimulation parameter string, or runs one of its sub-commands.
#include <string>

#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

const char kStimUsage[] =
    "usage: kivomex('stim', stim_string)\n"
    "       kivomex('stim', 'enable', [0|1])\n"
    "       kivomex('stim', 'module-enable', electrode, [val])\n"
    "       kivomex('stim', 'res', electrode, [val])\n";

// The second input picks the path: a text equal to a sub-command name runs that handler with all
// the inputs, and any other text is sent as a stimulation string; 'calib' and 'start-calib' are
// also taken although the usage line omits them.
void Stim(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 1) Raise(ErrId::kUsage, kStimUsage);
  std::string text;
  // A text over 10240 bytes or a non-text input fails here.
  if (ReadString(prhs[1], 10240, &text) != 0) Raise(ErrId::kBadArgument, "stim command requires stim parameter string");
  if (text == "enable") return StimEnable(nlhs, plhs, nrhs, prhs);
  if (text == "module-enable") return StimModuleEnable(nlhs, plhs, nrhs, prhs);
  if (text == "res") return StimRes(nlhs, plhs, nrhs, prhs);
  if (text == "calib") return StimCalib(nlhs, plhs, nrhs, prhs);
  if (text == "start-calib") return StimStartCalib(nlhs, plhs, nrhs, prhs);
  // The pointer stays valid only while text lives, which covers the whole call.
  StimString(nlhs, plhs, nrhs, prhs, text.c_str());
}

}  // namespace KivoMexFcn
