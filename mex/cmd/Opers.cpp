// 'opers': the operator applications the cache has heard of.
#include <algorithm>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Opers(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  std::vector<unsigned> ids = kv::KnownOperators(128);
  std::sort(ids.begin(), ids.end());
  mxArray* row = mxCreateDoubleMatrix(1, ids.size(), mxREAL);
  double* out = mxGetPr(row);
  for (size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
  SetOutput(nlhs, plhs, 0, row);
}

}  // namespace KivoMexFcn
