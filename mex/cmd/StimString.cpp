// 'stim': a stimulation parameter string, and the sub-commands 'enable', 'module-enable'
// and 'res'.
//
// Stimulation and the global enable: a string sent while the instrument's global
// stimulation enable is off switches it on first, and leaves a timed event that clears the
// string's electrodes and switches it off again once the longest train is over. A string
// the client refuses sends nothing, and leaves the enable as it was.
#include <cmath>
#include <string>
#include <vector>

#include "kivolib.h"
#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/FrontEndWide.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoComboBox.h"

namespace KivoMexFcn {

namespace {

// NaN counts as not 0, as does any other value but 0.
bool Flag(const mxArray* in) { return mxGetScalar(in) != 0.0; }

bool On(const kv::Property& p) { return p.bytes.size() > 4 && p.bytes[4] != 0; }

kivo::KivoComboBox Box(const kv::Property& p) { return kivo::KivoComboBox(kivo::ByteView(p.bytes.data(), p.bytes.size())); }

// The identifier of each outcome.
const char* StimResultId(kv::StimResult result) {
  switch (result) {
    case kv::StimResult::kEnableNotConfirmed: return LibFailureId(ErrId::kTimeout);
    case kv::StimResult::kNoAddress: return ErrId::kNotFound;
    case kv::StimResult::kInvalid:
    case kv::StimResult::kUnknownKey:
    case kv::StimResult::kNothing: return ErrId::kBadArgument;
    case kv::StimResult::kStimNotOff: return ErrId::kStimulationNotOff;
    default: return LibFailureId(ErrId::kInternal);
  }
}

const char* StimResultText(kv::StimResult result) {
  switch (result) {
    case kv::StimResult::kEnableNotConfirmed: return "failed to set property";
    case kv::StimResult::kNoAddress: return "stim string included invalid electrode(s)";
    case kv::StimResult::kInvalid: return "invalid stim command";
    case kv::StimResult::kNotSent: return "stim commands overrun max buffer length";
    default: return "unknown error";
  }
}

}  // namespace

void StimEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs >= 3) RequireNumbers(prhs[2], kStimUsage);
  if (nrhs == 2) {
    const kv::Property enable = kv::LookUp(kv::Setting::kGlobalStimEnable);
    if (enable.bytes.empty()) Raise(ErrId::kNotFound, "failed to retrieve global stim enable property");
    SetOutput(nlhs, plhs, 0, DoubleScalar(On(enable) ? 1.0 : 0.0));
    return;
  }
  // On: confirmed, and the connection owns it (a close switches it off). Off: the switch-off
  // every path shares, repeated until confirmed; a pending re-disable goes with it.
  if (Flag(prhs[2])) {
    if (kv::SwitchStimulationOn()) return;
    if (kv_last_error() == KV_ERR_NOT_FOUND) Raise(ErrId::kNotFound, "failed to retrieve global stim enable property");
    Raise(LibFailureId(ErrId::kTimeout), "failed to set property");
  }
  if (kv::SwitchStimulationOff()) return;
  if (kv_last_error() == KV_ERR_NOT_FOUND) Raise(ErrId::kNotFound, "failed to retrieve global stim enable property");
  if (kv_last_error() == KV_ERR_STIM_NOT_OFF)
    RaiseF(ErrId::kStimulationNotOff, "failed to set property: %s", kv_last_error_text());
  Raise(LibFailureId(ErrId::kTimeout), "failed to set property");
}

void StimModuleEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('stim', 'module-enable', electrode, [val])";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  for (int i = 2; i < nrhs && i <= 3; ++i) RequireNumbers(prhs[i], kUsage);
  const int number = TruncToInt32(ElectrodeNumber(prhs[2]));
  const unsigned id = ElectrodeIdFromNumber(mxGetScalar(prhs[2]));
  const kv::Property prop = kv::LookUp(kv::Setting::kStimModuleEnable, id);
  if (prop.bytes.empty()) RaiseF(ErrId::kNotFound, "electrode %d does not support stim", number);
  if (nrhs == 3) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(On(prop) ? 1.0 : 0.0));
    return;
  }
  const bool value = Flag(prhs[3]);
  SendBool(static_cast<unsigned>(prop.module), static_cast<unsigned>(prop.id), value);
  WarnFrontEndWide({id}, {id}, "the stimulation enable of a front end", PlaceOfSetting(kv::Setting::kStimModuleEnable));
  SetOutput(nlhs, plhs, 0, DoubleScalar(value ? 1.0 : 0.0));
}

void StimRes(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('stim', 'res', elec, [value 1-5]')";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  for (int i = 2; i < nrhs && i <= 3; ++i) RequireNumbers(prhs[i], kUsage);
  const int number = TruncToInt32(ElectrodeNumber(prhs[2]));
  const unsigned id = ElectrodeIdFromNumber(mxGetScalar(prhs[2]));
  const kv::Property prop = kv::LookUp(kv::Setting::kStimResolution, id);
  if (prop.bytes.empty()) RaiseF(ErrId::kNotFound, "electrode %d does not support ADC resolution changes", number);
  const kivo::KivoComboBox box = Box(prop);
  if (nrhs == 3) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(static_cast<double>(box.selection().value_or(0)) + 1.0));
    return;
  }
  // A missing global enable cannot be on: the resolution may change.
  if (On(kv::LookUp(kv::Setting::kGlobalStimEnable)))
    Raise(ErrId::kRefused, "stim must be disabled to change stim resolution, see kivomex('stim', 'enable')");
  const uint32_t count = box.itemCount().value_or(0);
  const double value = mxGetScalar(prhs[3]);
  // NaN names no item (it would truncate to selection 0).
  const uint32_t selection = std::isnan(value) ? UINT32_MAX : TruncToUint32Wrap(value - 1.0);
  if (selection >= count) RaiseF(ErrId::kBadArgument, "Selection must be between 1 and %u", count + 1);
  if (!kv::ConfirmSelection(prop, static_cast<uint16_t>(selection))) Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
  WarnFrontEndWide({id}, {id}, "the stimulation resolution", PlaceOfSetting(kv::Setting::kStimResolution));
}

void StimString(int, mxArray*[], int, const mxArray*[], const char* text) {
  const kv::StimResult result = kv::SendStimString(text);
  if (result == kv::StimResult::kSent) return;
  // A key the parser does not know ("Invalid param: <key>"), a text that would stimulate
  // nothing, or a switch-off it waited for that failed: the library's text says which.
  if (result == kv::StimResult::kUnknownKey || result == kv::StimResult::kNothing || result == kv::StimResult::kStimNotOff)
    Raise(StimResultId(result), kv_last_error_text());
  Raise(StimResultId(result), StimResultText(result));
}

}  // namespace KivoMexFcn
