// 'time': the instrument's clock.
#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Time(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  SetOutput(nlhs, plhs, 0, DoubleScalar(Network::OperNetwork::gKivoCache->GetTAVUTime()));
}

}  // namespace KivoMexFcn
