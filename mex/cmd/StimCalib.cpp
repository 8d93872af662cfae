// 'stim' 'calib' and 'stim' 'start-calib': an electrode's stimulation calibration table
// (640 unsigned 16-bit words and a 32-bit time stamp).
#include <cmath>
#include <cstring>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
constexpr size_t kTableWords = 640;

// The electrode is prhs[2] truncated.
kv::StimCalibration ReadTable(const mxArray* electrode) {
  return kv::ReadStimCalibration(ElectrodeIdFromNumber(mxGetScalar(electrode)));
}

[[noreturn]] void NoCalibration(const mxArray* electrode) {
  RaiseF(ErrId::kNotFound, "electrode %d does not support stim calibration", TruncToInt32(mxGetScalar(electrode)));
}

// A field of the struct's first element as an unsigned value: integer classes by value,
// doubles and singles truncated (saturated); false when it is missing or not numeric.
bool FieldWords(const mxArray* s, const char* name, size_t count, std::vector<double>* out) {
  const mxArray* f = mxGetField(s, 0, name);
  if (f == nullptr || !mxIsNumeric(f) || mxGetNumberOfElements(f) < count) return false;
  out->resize(count);
  const void* raw = mxGetData(f);
  for (size_t i = 0; i < count; ++i) {
    double v = 0;
    switch (mxGetClassID(f)) {
      case mxDOUBLE_CLASS: v = static_cast<const double*>(raw)[i]; break;
      case mxSINGLE_CLASS: v = static_cast<const float*>(raw)[i]; break;
      case mxUINT16_CLASS: v = static_cast<const uint16_t*>(raw)[i]; break;
      case mxINT16_CLASS: v = static_cast<const int16_t*>(raw)[i]; break;
      case mxUINT32_CLASS: v = static_cast<const uint32_t*>(raw)[i]; break;
      case mxINT32_CLASS: v = static_cast<const int32_t*>(raw)[i]; break;
      case mxUINT8_CLASS: v = static_cast<const uint8_t*>(raw)[i]; break;
      case mxINT8_CLASS: v = static_cast<const int8_t*>(raw)[i]; break;
      default: return false;  // 64-bit integers: not a table a user writes
    }
    (*out)[i] = std::isnan(v) ? 0.0 : std::trunc(v);
  }
  return true;
}

template <typename T>
T Clamp(double v, double max) {
  return static_cast<T>(v < 0 ? 0 : (v > max ? max : v));
}
}  // namespace

void StimCalib(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('stim', 'calib', elec, table')";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  RequireNumbers(prhs[2], kUsage);
  ElectrodeNumber(prhs[2]);  // one whole number
  if (nrhs == 3) {
    // An electrode the instrument does not have is refused; one of it without a table reads
    // as timestamp 0 and zeros.
    KnownElectrodeId(prhs[2]);
    const kv::StimCalibration t = ReadTable(prhs[2]);
    const char* fields[] = {"timestamp", "data"};
    mxArray* out = mxCreateStructMatrix(1, 1, 2, fields);
    mxSetField(out, 0, "timestamp", Uint32Scalar(t.timestamp));
    const mwSize dims[2] = {static_cast<mwSize>(kTableWords), 1};
    mxArray* data = mxCreateNumericArray(2, dims, mxUINT16_CLASS, mxREAL);
    std::memcpy(mxGetData(data), t.table.data(), kTableWords * sizeof(uint16_t));
    mxSetField(out, 0, "data", data);
    SetOutput(nlhs, plhs, 0, out);
    return;
  }
  if (!mxIsStruct(prhs[3]) || mxGetNumberOfElements(prhs[3]) < 1) Raise(ErrId::kBadArgument, "invalid data struct");
  std::vector<double> stamp, words;
  if (!FieldWords(prhs[3], "timestamp", 1, &stamp) || !FieldWords(prhs[3], "data", kTableWords, &words))
    Raise(ErrId::kBadArgument, "invalid data struct");
  std::vector<uint16_t> table(kTableWords);
  for (size_t i = 0; i < kTableWords; ++i) table[i] = Clamp<uint16_t>(words[i], 65535.0);
  if (!kv::WriteStimCalibration(ElectrodeIdFromNumber(mxGetScalar(prhs[2])), Clamp<uint32_t>(stamp[0], 4294967295.0),
                                table.data()))
    NoCalibration(prhs[2]);
}

void StimStartCalib(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('stim', 'start-calib', elec)";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  RequireNumbers(prhs[2], kUsage);
  ElectrodeNumber(prhs[2]);  // one whole number
  if (!kv::StartStimCalibration(ElectrodeIdFromNumber(mxGetScalar(prhs[2])))) NoCalibration(prhs[2]);
}

}  // namespace KivoMexFcn
