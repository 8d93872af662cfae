// The front ends' hardware selections: 'fastsettle' (fast settle source and duration),
// 'adc2phys' (ADC resolution) and 'lowcorner' (the hardware filter's low corner).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "connection/OperNetwork.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoScalars.h"

namespace KivoMexFcn {

namespace {
KivoCache& Cache() { return *Network::OperNetwork::gKivoCache; }

// The 'adc2phys' and 'lowcorner' value check and confirmed write of a selection.
void WriteSelection(const mxArray* valueInput, const kivo::KivoComboBox& box, int module, int property) {
  const double v = ScalarOf(valueInput);
  const unsigned count = box.itemCount().value_or(0);
  if (TruncToUint32Wrap(v - 1.0) >= count) RaiseF("Selection must be between 1 and %d", static_cast<int>(count) + 1);
  SendComboBox(box.Bytes(), static_cast<uint16_t>(TruncToUint32Wrap(v - 1.0)), static_cast<unsigned>(module),
               static_cast<unsigned>(property));
}
}  // namespace

void FastSettle(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 2) Raise("usage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')");
  std::string type;
  if (ReadString(prhs[1], 16, &type) == 1)
    Raise("invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')");
  const double number = ScalarOf(prhs[2]);
  const unsigned id = ElectrodeIdFromNumber(number);
  const int shown = TruncToInt32(number);
  KivoCache& cache = Cache();

  const CachedProperty moduleDesc = cache.GetModuleDesc(id);
  const kivo::KivoModuleDesc desc(moduleDesc);
  if (desc.Bytes().empty()) RaiseF("invalid electrode - %d", shown);
  const std::string label = desc.label();
  for (const char* kind : {"analog", "EMG", "link"}) {
    if (label.find(kind) != std::string::npos) {
      char text[128];
      std::snprintf(text, sizeof text, "%.40s does not support fast settle", label.c_str());
      Raise(text);
    }
  }

  const bool stim = type == "stim";
  if (!stim && type != "digin")
    Raise("invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'),...')");
  const int e = static_cast<int>(id);
  int module = -1;
  int property = -1;
  const CachedProperty stored = stim ? cache.GetFastSettleStimComboBox(e, &module, &property)
                                     : cache.GetFastSettleSourceComboBox(e, &module, &property);
  if (!stored) RaiseF("electrode %d does not support fast settle", shown);
  const kivo::KivoComboBox box(stored);
  const unsigned count = box.itemCount().value_or(0);
  std::unique_ptr<char[][128]> names(new char[count > 0 ? count : 1][128]());
  if (count > 0) {
    if (stim)
      cache.GetFastSettleStimComboBox(e, nullptr, nullptr, names.get(), count);
    else
      cache.GetFastSettleSourceComboBox(e, nullptr, nullptr, names.get(), count);
  }
  int durModule = -1;
  int durProperty = -1;
  const CachedProperty duration = stim ? cache.GetFastSettleStimDurFloat(e, &durModule, &durProperty)
                                       : cache.GetFastSettleDurFloat(e, &durModule, &durProperty);
  const kivo::KivoFloat durationNow(duration);

  double selection = box.selection().value_or(0) + 1.0;
  double durationOut = durationNow.value().value_or(0);
  if (nrhs >= 4) {
    const int v = TruncToInt32(ScalarOf(prhs[3]));
    if (v < 1 || static_cast<unsigned>(v) > count) Raise("invalid fast settle source");
    SendComboBox(stored, static_cast<uint16_t>(v - 1),
                 static_cast<unsigned>(module), static_cast<unsigned>(property));
    selection = v;
    if (nrhs == 5) {
      const float d = static_cast<float>(ScalarOf(prhs[4]));
      if (duration.empty() || durProperty < 0) RaiseF("electrode %d does not support fast settle", shown);
      const float minimum = durationNow.minimum().value_or(0);
      if (minimum > d) RaiseF("fast settle duration must be greater than %4.2f", static_cast<double>(minimum));
      auto copy = kivo::KivoFloat::WithValue(duration, d);
      if (copy) SendProperty(*copy, static_cast<unsigned>(durModule), static_cast<unsigned>(durProperty));
      durationOut = d;
    }
  }
  SetOutput(nlhs, plhs, 0, DoubleScalar(selection));
  if (nlhs >= 2) {
    mxArray* cell = mxCreateCellMatrix(count, 1);
    for (unsigned k = 0; k < count; ++k) {
      names[k][127] = '\0';
      mxSetCell(cell, k, mxCreateString(names[k]));
    }
    SetOutput(nlhs, plhs, 1, cell);
  }
  if (nlhs == 3) SetOutput(nlhs, plhs, 2, DoubleScalar(durationOut));
}

void ADC2Phys(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) Raise("usage: kivomex('adc2phys', elec, [value 1-3]')");
  const double number = ScalarOf(prhs[1]);
  int module = -1;
  int property = -1;
  const CachedProperty stored =
      Cache().GetADC2PhysComboBox(static_cast<int>(ElectrodeIdFromNumber(number)), &module, &property);
  const kivo::KivoComboBox box(stored);
  if (box.Bytes().empty())
    RaiseF("electrode %d does not support ADC resolution changes", TruncToInt32(number));
  if (nrhs == 2) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(box.selection().value_or(0) + 1.0));
    return;
  }
  WriteSelection(prhs[2], box, module, property);
}

void HwLowCorner(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) Raise("usage: kivomex('lowcorner', elec(s), [value 1-8]')");
  KivoCache& cache = Cache();
  bool haveSelection = false;
  double selection = 0;
  for (double v : ListNumbers(prhs[1])) {
    const uint32_t rounded = TruncToUint32Wrap(v + 0.5);
    const unsigned id = rounded - 1u;
    char text[96];
    if (cache.GetHWModule(id) <= 0) {
      std::snprintf(text, sizeof text, "Electrode ID %d is invalid", static_cast<int>(rounded));
      mexWarnMsgTxt(text);
      continue;
    }
    int module = -1;
    int property = -1;
    const CachedProperty stored = cache.GetHwLowCornerComboBox(static_cast<int>(id), &module, &property);
    const kivo::KivoComboBox box(stored);
    if (box.Bytes().empty()) {
      std::snprintf(text, sizeof text, "The hardware filter low corner for electrode %d is fixed",
                    static_cast<int>(rounded));
      mexWarnMsgTxt(text);
      continue;
    }
    if (nrhs == 2) {
      haveSelection = true;
      selection = box.selection().value_or(0) + 1.0;
    } else {
      WriteSelection(prhs[2], box, module, property);
    }
  }
  if (haveSelection) SetOutput(nlhs, plhs, 0, DoubleScalar(selection));
}

}  // namespace KivoMexFcn
