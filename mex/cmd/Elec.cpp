// 'elec': the electrode numbers of the front ends whose label contains a pattern.
#include <string>
#include <vector>

#include "connection/OperNetwork.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Elec(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2) Raise("usage: kivomex('elec', <headstage string>)");
  std::string pattern;
  if (ReadString(prhs[1], 10240, &pattern) != 0) Raise("invalid headstage string");
  if (pattern == "all") pattern.clear();

  constexpr unsigned kMaxElectrodes = 512;
  unsigned ids[kMaxElectrodes];
  unsigned n = Network::OperNetwork::gKivoCache->GetElecList(ids, kMaxElectrodes, pattern.c_str());
  if (n > kMaxElectrodes) n = kMaxElectrodes;
  std::vector<double> numbers(n);
  for (unsigned i = 0; i < n; ++i) numbers[i] = static_cast<double>(ids[i]) + 1.0;
  SetOutput(nlhs, plhs, 0, DoubleRow(numbers));
}

}  // namespace KivoMexFcn
