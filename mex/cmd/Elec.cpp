// 'elec': the electrode numbers of the front ends whose label contains a pattern.
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// The list asks for at most 512 electrodes, and the pattern text may be up to 10240 characters
// long.
void Elec(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2) Raise(ErrId::kUsage, "usage: kivomex('elec', <headstage string>)");
  std::string pattern;
  if (ReadString(prhs[1], 10240, &pattern) != 0) Raise(ErrId::kBadArgument, "invalid headstage string");
  // The word 'all' is passed on as an empty pattern.
  if (pattern == "all") pattern.clear();

  constexpr unsigned kMaxElectrodes = 512;
  const std::vector<unsigned> ids = kv::ElectrodeList(pattern.c_str(), kMaxElectrodes);
  std::vector<double> numbers(ids.size());
  // Ids come back zero-based and are shown one-based, so id 0 becomes electrode 1.
  for (size_t i = 0; i < ids.size(); ++i) numbers[i] = static_cast<double>(ids[i]) + 1.0;
  SetOutput(nlhs, plhs, 0, DoubleRow(numbers));
}

}  // namespace KivoMexFcn
