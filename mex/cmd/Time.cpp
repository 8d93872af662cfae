// 'time': the instrument's clock.
#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Time(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  SetOutput(nlhs, plhs, 0, DoubleScalar(kv::InstrumentTime()));
}

}  // namespace KivoMexFcn
