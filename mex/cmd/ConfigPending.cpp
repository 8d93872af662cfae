// Configuration commands not written yet.
// Each stub answers like a command this build lacks; delete it here when its handler lands
// in a file of its own, and this file with the last one.
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void SpikeThresh(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void Signal(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void Filter(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void Digout(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void FastSettle(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void ADC2Phys(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void HwLowCorner(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }

}  // namespace KivoMexFcn
