// Data commands not written yet.
// Each stub answers like a command this build lacks; delete it here when its handler lands
// in a file of its own, and this file with the last one.
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Elec(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void Cont(int, mxArray*[], int, const mxArray* prhs[], bool) { CommandNotBuilt(prhs[0]); }
void Spike(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void SpikeCount(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void Digin(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }

}  // namespace KivoMexFcn
