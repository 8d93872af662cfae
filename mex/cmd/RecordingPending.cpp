// Recording and operator commands not written yet.
// Each stub answers like a command this build lacks; delete it here when its handler lands
// in a file of its own, and this file with the last one.
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Trial(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }
void AddOper(int, mxArray*[], int, const mxArray* prhs[]) { CommandNotBuilt(prhs[0]); }

}  // namespace KivoMexFcn
