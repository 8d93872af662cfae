// 'spike-thresh': the spike detection thresholds of electrodes, read and written.
#include <stdexcept>
#include <vector>

#include "connection/OperNetwork.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoArrays.h"

namespace KivoMexFcn {

namespace {
// The electrode's thresholds (-6554 and 6554 where it has no threshold property); false
// when the cache could not answer.
bool ReadThresholds(unsigned id, float* lower, float* upper) {
  try {
    const std::pair<float, float> t =
        Network::OperNetwork::gKivoCache->GetSpikeThreshValues(static_cast<int>(id), nullptr, nullptr);
    *lower = t.first;
    *upper = t.second;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes both thresholds, unconfirmed; false when there is no threshold property.
bool WriteThresholds(unsigned id, float lower, float upper) {
  int module = -1;
  int property = -1;
  try {
    Network::OperNetwork::gKivoCache->GetSpikeThreshValues(static_cast<int>(id), &module, &property);
  } catch (const std::exception&) {
    return false;
  }
  if (module < 0 || property < 0) return false;
  const float values[2] = {lower, upper};
  const std::vector<uint8_t> payload = kivo::KivoFloatArray::Build(values, 2);
  Network::OperNetwork::gKivoClient->SendFloatArray(
      kivo::KivoFloatArray(kivo::ByteView(payload.data(), payload.size())), static_cast<unsigned>(module),
      static_cast<unsigned>(property));
  return true;
}

bool HasModule(double number) {
  return Network::OperNetwork::gKivoCache->GetHWModule(ElectrodeIdFromNumber(number)) != -1;
}
}  // namespace

void SpikeThresh(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) Raise("usage: [lower, upper] = kivomex('spike-thresh', elec (1-512), [lower [, upper]])");
  const std::vector<double> electrodes = ListNumbers(prhs[1]);

  if (nrhs == 2) {
    std::vector<double> lower(electrodes.size());
    std::vector<double> upper(electrodes.size());
    for (size_t i = 0; i < electrodes.size(); ++i) {
      const double v = electrodes[i];
      if (v < 0) Raise("invalid electrode");
      if (!HasModule(v)) Raise("electrode not found");
      float lo = 0;
      float up = 0;
      ReadThresholds(ElectrodeIdFromNumber(v), &lo, &up);
      lower[i] = lo;
      upper[i] = up;
    }
    SetOutput(nlhs, plhs, 0, DoubleRow(lower));
    if (nlhs >= 2) SetOutput(nlhs, plhs, 1, DoubleRow(upper));
    return;
  }

  const std::vector<double> lower = ListNumbers(prhs[2]);
  if (lower.size() != electrodes.size()) Raise("electrode list and thresholds must match");
  // Both thresholds with four inputs and a non-empty upper list; where that list is shorter
  // than the electrode list, the electrodes past its end keep their upper threshold.
  const bool both = nrhs == 4 && mxGetNumberOfElements(prhs[3]) > 0;
  const std::vector<double> upper = both ? ListNumbers(prhs[3]) : std::vector<double>();
  for (size_t i = 0; i < electrodes.size(); ++i) {
    const double v = electrodes[i];
    if (!(v >= 1)) Raise("invalid electrode");
    if (!HasModule(v)) Raise("electrode not found");
    const unsigned id = ElectrodeIdFromNumber(v);
    float up = 0;
    if (both && i < upper.size()) {
      up = static_cast<float>(upper[i]);
    } else {
      float currentLower = 0;
      ReadThresholds(id, &currentLower, &up);
    }
    WriteThresholds(id, static_cast<float>(lower[i]), up);
  }
}

}  // namespace KivoMexFcn
