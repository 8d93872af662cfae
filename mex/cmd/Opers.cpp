// 'opers': the operator applications the cache has heard of.
#include <algorithm>
#include <cstring>

#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Opers(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  unsigned ids[128];
  const unsigned n = std::min(Network::OperNetwork::gKivoCache->GetOperators(ids, 128), 128u);
  std::sort(ids, ids + n);
  mxArray* row = mxCreateDoubleMatrix(1, n, mxREAL);
  double* out = mxGetPr(row);
  for (unsigned i = 0; i < n; ++i) out[i] = ids[i];
  SetOutput(nlhs, plhs, 0, row);
}

}  // namespace KivoMexFcn
