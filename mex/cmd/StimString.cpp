// 'stim': a stimulation parameter string, and the sub-commands 'enable', 'module-enable'
// and 'res'.
//
// Stimulation and the global enable: a string sent while the instrument's global
// stimulation enable is off switches it on first, and leaves a timed event that clears the
// string's electrodes and switches it off again once the longest train is over. A string
// the client refuses sends nothing, and leaves the enable as it was.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "client/KivoClient.h"
#include "client/KivoEvent.h"
#include "client/StimParamManager.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "kivomex/StimShared.h"
#include "protocol/KivoComboBox.h"

namespace Oper = Network::OperNetwork;

namespace KivoMexFcn {

namespace {

// NaN counts as not 0, as does any other value but 0.
bool Flag(const mxArray* in) { return mxGetScalar(in) != 0.0; }

const char* StimResultText(int code) {
  switch (code) {
    case KivoClient::kStimNoAddress:
      return "stim string included invalid electrode(s)";
    case KivoClient::kStimInvalid:
      return "invalid stim command";
    case KivoClient::kStimNotSent:
      return "stim commands overrun max buffer length";
    default:
      return "unknown error";
  }
}

}  // namespace

GlobalStimEnable LookUpGlobalStimEnable() {
  GlobalStimEnable out;
  const CachedProperty prop = Oper::gKivoCache->GetGlobalStimEnable(&out.module, &out.id);
  out.present = static_cast<bool>(prop);
  out.on = out.present && prop.View().U8(4).value_or(0) != 0;
  return out;
}

void WriteGlobalStimEnable(const GlobalStimEnable& enable, bool value) {
  KivoSendAndRecv confirmed(Oper::gKivoClient, Oper::gKivoCache, KivoSendAndRecv::kDefaultTimeout);
  if (!confirmed.SendBool(static_cast<unsigned>(enable.module), static_cast<unsigned>(enable.id), value))
    Raise("failed to set property");
}

void ReplaceStimEnableEvent(int delayMs, const GlobalStimEnable& enable, std::vector<int> electrodes) {
  if (gStimEnableEvent != nullptr) gStimEnableEvent->Cancel();
  auto event = std::make_unique<StimEnableEvent>(delayMs, Oper::gKivoClient, enable.module, enable.id, false);
  event->AddClearElecList(std::move(electrodes));
  StartStimEnableEvent(std::move(event));
}

void StimEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const GlobalStimEnable enable = LookUpGlobalStimEnable();
  if (!enable.present) Raise("failed to retrieve global stim enable property");
  if (nrhs == 2) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(enable.on ? 1.0 : 0.0));
    return;
  }
  WriteGlobalStimEnable(enable, Flag(prhs[2]));
}

void StimModuleEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 2) Raise("usage: kivomex('stim', 'module-enable', electrode, [val])");
  const int number = TruncToInt32(mxGetScalar(prhs[2]));
  int module = 0, id = 0;
  const CachedProperty prop =
      Oper::gKivoCache->GetStimModuleEnable(static_cast<int>(ElectrodeIdFromNumber(mxGetScalar(prhs[2]))), &module, &id);
  if (!prop) RaiseF("electrode %d does not support stim", number);
  if (nrhs == 3) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(prop.View().U8(4).value_or(0) != 0 ? 1.0 : 0.0));
    return;
  }
  const bool value = Flag(prhs[3]);
  KivoSendAndRecv confirmed(Oper::gKivoClient, Oper::gKivoCache, KivoSendAndRecv::kDefaultTimeout);
  if (!confirmed.SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), value))
    Raise("failed to set property");
  SetOutput(nlhs, plhs, 0, DoubleScalar(value ? 1.0 : 0.0));
}

void StimRes(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 2) Raise("usage: kivomex('stim', 'res', elec, [value 1-5]')");
  const int number = TruncToInt32(mxGetScalar(prhs[2]));
  int module = 0, id = 0;
  const CachedProperty prop =
      Oper::gKivoCache->GetStimResComboBox(static_cast<int>(ElectrodeIdFromNumber(mxGetScalar(prhs[2]))), &module, &id);
  if (!prop) RaiseF("electrode %d does not support ADC resolution changes", number);
  const kivo::KivoComboBox box(prop.View());
  if (nrhs == 3) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(static_cast<double>(box.selection().value_or(0)) + 1.0));
    return;
  }
  // A missing global enable cannot be on: the resolution may change.
  if (LookUpGlobalStimEnable().on)
    Raise("stim must be disabled to change stim resolution, see kivomex('stim', 'enable')");
  const uint32_t count = box.itemCount().value_or(0);
  const double value = mxGetScalar(prhs[3]);
  // NaN names no item (it would truncate to selection 0).
  const uint32_t selection = std::isnan(value) ? UINT32_MAX : TruncToUint32Wrap(value - 1.0);
  if (selection >= count) RaiseF("Selection must be between 1 and %u", count + 1);
  auto copy = kivo::KivoComboBox::WithSelection(prop.View(), static_cast<uint16_t>(selection));
  KivoSendAndRecv confirmed(Oper::gKivoClient, Oper::gKivoCache, KivoSendAndRecv::kDefaultTimeout);
  if (!copy || !confirmed.SendComboBox(*copy, static_cast<unsigned>(module), static_cast<unsigned>(id)))
    Raise("failed to set selection");
}

void StimString(int, mxArray*[], int, const mxArray*[], const char* text) {
  const GlobalStimEnable enable = LookUpGlobalStimEnable();
  const bool turnedOn = enable.present && !enable.on;
  if (turnedOn) WriteGlobalStimEnable(enable, true);
  const int result = Oper::gKivoClient->SendStimCmd(text);
  if (result != KivoClient::kStimSent) {
    if (turnedOn) WriteGlobalStimEnable(enable, false);
    Raise(StimResultText(result));
  }
  if (!turnedOn && (gStimEnableEvent == nullptr || !gStimEnableEvent->IsRunning())) return;
  const StimParamManager trains(text);
  const int delay = static_cast<int>(std::trunc(trains.GetMaxTrainLength() / 1000.0 + 100.0));
  ReplaceStimEnableEvent(delay, enable, trains.GetElecList());
}

}  // namespace KivoMexFcn
