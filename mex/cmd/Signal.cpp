// 'signal': which output streams an electrode offers, and their enables (read and written).
#include <cstring>
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/FrontEndWide.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
constexpr int kMaxStreamNames = 10;
const char kSignalUsage[] = "usage: kivomex('signal', elec, [stream, [value (0|1))] ])";

void DigitalInputSignal(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], const std::string& text) {
  if (text != "digin") RaiseF(ErrId::kBadArgument, "invalid : %s", text.c_str());
  int module = 0;
  int id = 0;
  const int value = kv::DigitalInputSignal(&module, &id);
  if (value < 0) Raise(ErrId::kNotFound, "failed to find signal descriptor");
  if (nrhs == 3) RequireNumbers(prhs[2], kSignalUsage);
  if (nrhs == 2) {
    SetOutput(nlhs, plhs, 0, Int32Scalar(value));
    return;
  }
  SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id),
           TruncToInt32(ScalarOf(prhs[2])) != 0);
}

// The names of the streams the electrode's front end offers, in the cache's order.
mxArray* OfferedStreams(unsigned id) {
  std::vector<std::string> offered;
  kv::OfferedStreams(id, kMaxStreamNames, &offered);
  return StringRow(offered);
}

// Raises the message of a failed lookup of a named stream of an electrode.
void RaiseLookUp(kv::SignalResult result, unsigned id, const std::string& name) {
  switch (result) {
    case kv::SignalResult::kOk: return;
    case kv::SignalResult::kNoStream: RaiseF(ErrId::kNotFound, "stream %s not found for electrode %d", name.c_str(), static_cast<int>(id));
    case kv::SignalResult::kNoEnable:
      RaiseF(ErrId::kNotFound, "cannot find stream %s for electrode %d", name.c_str(), static_cast<int>(id + 1u));
  }
}

// The enable properties of a named stream of an electrode; raises when there are none.
kv::SignalEnable LookUpEnable(unsigned id, const std::string& name) {
  kv::SignalEnable e;
  RaiseLookUp(kv::LookUpSignal(id, name, &e), id, name);
  return e;
}
}  // namespace

void Signal(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) Raise(ErrId::kUsage, kSignalUsage);
  std::string text;
  if ((nrhs == 2 || nrhs == 3) && ReadString(prhs[1], 32, &text) == 0) {
    DigitalInputSignal(nlhs, plhs, nrhs, prhs, text);
    return;
  }

  RequireNumbers(prhs[1], kSignalUsage);
  if (nrhs >= 4) RequireNumbers(prhs[3], kSignalUsage);
  const std::vector<unsigned> ids = KnownElectrodeIds(prhs[1]);
  const size_t n = ids.size();

  if (nrhs == 2) {
    if (n == 0) return;
    if (n == 1) {
      SetOutput(nlhs, plhs, 0, OfferedStreams(ids[0]));
      return;
    }
    mxArray* all = mxCreateCellMatrix(1, n);
    for (size_t i = 0; i < n; ++i) mxSetCell(all, i, OfferedStreams(ids[i]));
    SetOutput(nlhs, plhs, 0, all);
    return;
  }

  std::string name;
  if (ReadString(prhs[2], 10240, &name) != 0) Raise(ErrId::kBadArgument, "invalid signal string\n");

  if (nrhs == 3) {
    std::vector<int32_t> enables(n);
    for (size_t i = 0; i < n; ++i) enables[i] = LookUpEnable(ids[i], name).value;
    mxArray* row = mxCreateNumericMatrix(1, n, mxINT32_CLASS, mxREAL);
    if (n > 0) std::memcpy(mxGetData(row), enables.data(), n * sizeof(int32_t));
    SetOutput(nlhs, plhs, 0, row);
    return;
  }

  const std::vector<double> values = VectorNumbers(prhs[3], "values");
  const bool one = values.size() == 1 && n >= 2;
  if (!one && values.size() != n) Raise(ErrId::kBadArgument, "size of electrodes and enables values must match");
  std::vector<bool> on(n);
  for (size_t i = 0; i < n; ++i) on[i] = (one ? values[0] : values[i]) != 0.0;  // NaN counts as not 0
  // The window of writes is gone before anything is raised.
  const kv::SignalSetOutcome outcome = kv::SetSignalEnables(ids, name, on);
  if (outcome.conflict) Raise(ErrId::kBadArgument, kv::SignalConflictText(outcome, ids, name, 1));
  if (outcome.writeFailed) Raise(LibFailureId(ErrId::kTimeout), "failed to set property");
  RaiseLookUp(outcome.lookup, outcome.id, name);
  // A stream enabled per front end: naming some of its electrodes switched all of them.
  WarnFrontEndWide(ids, ids, "the enable of stream '" + name + "'", [&name](unsigned e) {
    kv::SignalEnable en;
    if (kv::LookUpSignal(e, name, &en) != kv::SignalResult::kOk) return SettingPlace{};
    return SettingPlace{en.module, en.first};
  });
}

}  // namespace KivoMexFcn
