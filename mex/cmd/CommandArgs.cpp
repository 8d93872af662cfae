// Lists of numbers, common outputs and confirmed writes for the data and configuration
// commands.
#include "kivomex/CommandArgs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "kivolib.h"
#include "kivolib/Commands.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoComboBox.h"

namespace KivoMexFcn {

namespace {
// Gives the first min(wanted, held) elements as doubles. Only double, uint32 and char are read; a
// char gives its byte code, and reading stops at the string's length. A null input or any other
// class gives an empty list.
std::vector<double> Numbers(const mxArray* input, size_t wanted) {
  std::vector<double> out;
  if (!input) return out;
  const size_t held = mxGetNumberOfElements(input);
  const size_t n = wanted < held ? wanted : held;
  if (n == 0) return out;
  if (mxIsDouble(input)) {
    const double* p = mxGetPr(input);
    if (p) out.assign(p, p + n);
  } else if (mxIsUint32(input)) {
    const auto* p = static_cast<const uint32_t*>(mxGetData(input));
    if (p) out.assign(p, p + n);
  } else if (mxIsChar(input)) {
    char* text = mxArrayToString(input);
    if (text) {
      const size_t len = std::strlen(text);
      for (size_t i = 0; i < n && i < len; ++i) out.push_back(static_cast<unsigned char>(text[i]));
      mxFree(text);
    }
  }
  return out;
}
}  // namespace

size_t ListLength(const mxArray* input) {
  if (input == nullptr) return 0;
  // A row and a column are the same list to a MATLAB user; of a matrix, as many leading
  // elements as it has columns.
  if (mxGetM(input) == 1 || mxGetN(input) == 1) return mxGetNumberOfElements(input);
  // For example, a 3x4 matrix gives 4: in column-major order that is all of column 1 and the first
  // element of column 2.
  return mxGetN(input);
}

std::vector<double> ListNumbers(const mxArray* input) {
  return input ? Numbers(input, ListLength(input)) : std::vector<double>();
}

namespace {
// True only when both dimensions are above 1; a null input is not a matrix.
bool IsMatrix(const mxArray* input) { return input != nullptr && mxGetM(input) > 1 && mxGetN(input) > 1; }

// "4x8": rows by columns (an n-D array by its first dimension and the rest, as mxGetN).
std::string SizeText(const mxArray* input) {
  if (input == nullptr) return "0x0";
  return std::to_string(static_cast<unsigned long long>(mxGetM(input))) + "x" +
         std::to_string(static_cast<unsigned long long>(mxGetN(input)));
}

// Scalars, empty arrays, rows, columns and a null input all count as vectors.
bool IsVector(const mxArray* input) { return !IsMatrix(input); }

// A number as MATLAB shows it in a message: 1.7, NaN, Inf, -5.
std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  // %.10g keeps up to 10 significant digits and drops trailing zeros: 1.7 prints "1.7", and -5
  // prints "-5".
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// NaN, Inf and fractions raise; 2.0 passes. The sign is not checked here.
void RequireWhole(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) return;
  RaiseF(ErrId::kBadArgument, "electrode %s is not a whole number: electrodes are numbered 1, 2, 3, ...",
         FormatNumber(v).c_str());
}
}  // namespace

// A matrix is rejected before any element is read; then every element must be whole.
std::vector<double> ElectrodeNumbers(const mxArray* input) {
  if (!IsVector(input))
    RaiseF(ErrId::kBadArgument, "electrodes must be a vector, not a %s matrix: give them as a row, e.g. map(:)'",
           SizeText(input).c_str());
  std::vector<double> numbers = AllNumbers(input);
  for (double v : numbers) RequireWhole(v);
  return numbers;
}

// Exactly one element is required; an empty array or a vector of two raises, with its size in the
// message.
double ElectrodeNumber(const mxArray* input) {
  if (input == nullptr || mxGetNumberOfElements(input) != 1)
    RaiseF(ErrId::kBadArgument, "one electrode expected, not a %s array", SizeText(input).c_str());
  const double v = ScalarOf(input);
  RequireWhole(v);
  return v;
}

std::vector<double> VectorNumbers(const mxArray* input, const char* what) {
  if (!IsVector(input)) RaiseF(ErrId::kBadArgument, "%s must be a vector, not a %s matrix", what, SizeText(input).c_str());
  return AllNumbers(input);
}

// ScalarOf reads a null input as 0, so calling it before the null check is harmless. !(ms > 0)
// also rejects NaN. The message shows the value for a scalar and the size otherwise.
double DurationMs(const mxArray* input, const char* what) {
  const double ms = ScalarOf(input);
  if (input == nullptr || mxGetNumberOfElements(input) != 1 || !(ms > 0) || !std::isfinite(ms))
    RaiseF(ErrId::kBadArgument, "%s must be a number of milliseconds above 0 (got %s)", what,
           input != nullptr && mxGetNumberOfElements(input) == 1 ? FormatNumber(ms).c_str() : SizeText(input).c_str());
  return ms;
}

// A uint32 input is taken as it is (its first element); any other input is truncated and wrapped.
// A double 4294967297 gives 1, and -1 gives 4294967295.
uint32_t InstrumentTimeOf(const mxArray* input) {
  if (input != nullptr && mxIsUint32(input) && mxGetNumberOfElements(input) > 0)
    return *static_cast<const uint32_t*>(mxGetData(input));
  return TruncToUint32Wrap(ScalarOf(input));
}

// An empty or scalar uint32 is accepted as a time; anything else must be double.
void RequireTime(const mxArray* input, const char* message) {
  if (input != nullptr && mxIsUint32(input) && mxGetNumberOfElements(input) <= 1) return;
  RequireNumbers(input, message);
}

// Each number is converted and checked in turn, and the first one the instrument lacks raises
// kNotFound. The message shows that number truncated to int32.
std::vector<unsigned> KnownElectrodeIds(const mxArray* input) {
  const std::vector<double> numbers = ElectrodeNumbers(input);
  std::vector<unsigned> ids;
  ids.reserve(numbers.size());
  for (double v : numbers) {
    const unsigned id = ElectrodeIdFromNumber(v);
    if (!kv::HaveElectrode(id)) RaiseF(ErrId::kNotFound, "electrode %d not found", TruncToInt32(v));
    ids.push_back(id);
  }
  return ids;
}

unsigned KnownElectrodeId(const mxArray* input) {
  const double v = ElectrodeNumber(input);
  const unsigned id = ElectrodeIdFromNumber(v);
  if (!kv::HaveElectrode(id)) RaiseF(ErrId::kNotFound, "electrode %d not found", TruncToInt32(v));
  return id;
}

// Only the class is checked, not the size or the values.
void RequireNumbers(const mxArray* input, const char* message) {
  if (input == nullptr || !mxIsDouble(input)) Raise(ErrId::kBadArgument, message);
}

// When kivolib has recorded no error code (KV_OK), the caller's fallback id is used.
const char* LibFailureId(const char* fallback) {
  const int code = kv_last_error();
  return code == KV_OK ? fallback : IdOfLibError(code);
}

std::vector<double> AllNumbers(const mxArray* input) {
  return input ? Numbers(input, mxGetNumberOfElements(input)) : std::vector<double>();
}

// A null or empty input gives 0, as does a class Numbers cannot read. For a double input the first
// element is read directly, with no conversion.
double ScalarOf(const mxArray* input) {
  if (!input || mxGetNumberOfElements(input) == 0) return 0.0;
  if (mxIsDouble(input)) return mxGetPr(input)[0];
  const std::vector<double> v = AllNumbers(input);
  return v.empty() ? 0.0 : v[0];
}

// An empty vector gives a 1x0 array, and the copy is skipped.
mxArray* DoubleRow(const std::vector<double>& values) {
  mxArray* a = mxCreateDoubleMatrix(1, values.size(), mxREAL);
  if (!values.empty()) std::memcpy(mxGetPr(a), values.data(), values.size() * sizeof(double));
  return a;
}

mxArray* DoubleColumn(const std::vector<double>& values) {
  mxArray* a = mxCreateDoubleMatrix(values.size(), 1, mxREAL);
  if (!values.empty()) std::memcpy(mxGetPr(a), values.data(), values.size() * sizeof(double));
  return a;
}

// Each text becomes a char array in one cell of a 1xN cell array.
mxArray* StringRow(const std::vector<std::string>& texts) {
  mxArray* cell = mxCreateCellMatrix(1, texts.size());
  for (size_t i = 0; i < texts.size(); ++i) mxSetCell(cell, i, mxCreateString(texts[i].c_str()));
  return cell;
}

mxArray* Int32Scalar(int32_t value) {
  mxArray* a = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
  std::memcpy(mxGetData(a), &value, sizeof value);
  return a;
}

// Returns kivolib's confirmation result; unlike SendComboBox, it leaves the caller to decide what
// a false means.
bool SendProperty(std::vector<uint8_t>& payload, unsigned module, unsigned propertyId) {
  return kv::ConfirmProperty(&payload, module, propertyId);
}

// Raises kTimeout both when no copy with the new selection can be built and when the write is not
// confirmed.
void SendComboBox(kivo::ByteView stored, uint16_t selection, unsigned module, unsigned propertyId) {
  auto copy = kivo::KivoComboBox::WithSelection(stored, selection);
  if (!copy || !kv::ConfirmComboBox(&*copy, module, propertyId)) Raise(ErrId::kTimeout, "failed to set selection");
}

}  // namespace KivoMexFcn
