// 'stim' 'calib' and 'stim' 'start-calib': an electrode's stimulation calibration table.
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void StimCalib(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void StimStartCalib(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }

}  // namespace KivoMexFcn
