// 'spike-thresh': the spike detection thresholds of electrodes, read and written through
// kivolib's kv_spk_thresh and kv_spk_thresh_set.
#include <vector>

#include "kivolib/Commands.h"
#include "kivolib.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
bool HasModule(double number) {
  return kv::HardwareModule(ElectrodeIdFromNumber(number)) != -1;
}
}  // namespace

void SpikeThresh(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: [lower, upper] = kivomex('spike-thresh', elec (1-512), [lower [, upper]])";
  if (nrhs == 1) Raise(ErrId::kUsage, kUsage);
  for (int i = 1; i < nrhs && i <= 3; ++i) RequireNumbers(prhs[i], kUsage);
  const std::vector<double> electrodes = ElectrodeNumbers(prhs[1]);

  if (nrhs == 2) {
    std::vector<double> lower(electrodes.size());
    std::vector<double> upper(electrodes.size());
    for (size_t i = 0; i < electrodes.size(); ++i) {
      const double v = electrodes[i];
      if (v < 0) Raise(ErrId::kBadArgument, "invalid electrode");
      if (!HasModule(v)) Raise(ErrId::kNotFound, "electrode not found");
      float lo = 0;
      float up = 0;
      kv_spk_thresh(&lo, &up, ElectrodeIdFromNumber(v));
      lower[i] = lo;
      upper[i] = up;
    }
    SetOutput(nlhs, plhs, 0, DoubleRow(lower));
    if (nlhs >= 2) SetOutput(nlhs, plhs, 1, DoubleRow(upper));
    return;
  }

  const std::vector<double> lower = VectorNumbers(prhs[2], "thresholds");
  if (lower.size() != electrodes.size()) Raise(ErrId::kBadArgument, "electrode list and thresholds must match");
  // Both thresholds with four inputs and a non-empty upper list; where that list is shorter
  // than the electrode list, the electrodes past its end keep their upper threshold.
  const bool both = nrhs == 4 && mxGetNumberOfElements(prhs[3]) > 0;
  const std::vector<double> upper = both ? VectorNumbers(prhs[3], "thresholds") : std::vector<double>();
  for (size_t i = 0; i < electrodes.size(); ++i) {
    const double v = electrodes[i];
    if (!(v >= 1)) Raise(ErrId::kBadArgument, "invalid electrode");
    if (!HasModule(v)) Raise(ErrId::kNotFound, "electrode not found");
    const unsigned id = ElectrodeIdFromNumber(v);
    float up = 0;
    if (both && i < upper.size()) {
      up = static_cast<float>(upper[i]);
    } else {
      float currentLower = 0;
      kv_spk_thresh(&currentLower, &up, id);
    }
    kv_spk_thresh_set(id, static_cast<float>(lower[i]), up);
  }
}

}  // namespace KivoMexFcn
