// Raising errors and the small conversions the handlers share.
#include "kivomex/MexUtil.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "kivolib.h"

namespace KivoMexFcn {

namespace {
// Measures the text first on a copy of the argument list, because a va_list read once by vsnprintf
// cannot be read again; then formats into n + 1 bytes so the terminator fits. A failed or empty
// format (n <= 0) gives an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(n));
}
}  // namespace

// A null text becomes an empty message, so a std::string is never built from a null pointer.
void Raise(const char* id, const char* text) { throw MexError(id, text ? text : ""); }
void Raise(const char* id, const std::string& text) { throw MexError(id, text); }

void RaiseF(const char* id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  throw MexError(id, std::move(text));
}

// Codes not listed here, unknown ones among them, all map to kInternal.
const char* IdOfLibError(int code) {
  switch (code) {
    case KV_ERR_NOT_OPEN: return ErrId::kNotConnected;
    case KV_ERR_ARGUMENT: return ErrId::kBadArgument;
    case KV_ERR_NOT_FOUND: return ErrId::kNotFound;
    case KV_ERR_TIMEOUT: return ErrId::kTimeout;
    case KV_ERR_REFUSED: return ErrId::kRefused;
    case KV_ERR_LINK_LOST: return ErrId::kLinkLost;
    case KV_ERR_CLOSED: return ErrId::kClosed;
    case KV_ERR_STALE: return ErrId::kStale;
    case KV_ERR_STIM_NOT_OFF: return ErrId::kStimulationNotOff;
    default: return ErrId::kInternal;
  }
}

// Returns 0 only when the whole text fits with its terminator; otherwise 1, with out holding the
// first bufferBytes - 1 characters. For example, bufferBytes 16 and a 20-character text give 15
// characters and 1. A null or non-char input, or zero bytes, gives 1 and an empty out.
int ReadString(const mxArray* input, size_t bufferBytes, std::string* out) {
  out->clear();
  if (!input || !mxIsChar(input) || bufferBytes == 0) return 1;
  char* whole = mxArrayToString(input);
  if (!whole) return 1;
  const size_t length = std::strlen(whole);
  const bool fits = length + 1 <= bufferBytes;
  out->assign(whole, fits ? length : bufferBytes - 1);
  mxFree(whole);
  return fits ? 0 : 1;
}

// An output the caller did not ask for (an index outside OutputSlots(nlhs)) is destroyed rather
// than left allocated.
void SetOutput(int nlhs, mxArray* plhs[], int index, mxArray* value) {
  if (index >= 0 && index < OutputSlots(nlhs)) {
    plhs[index] = value;
  } else if (value) {
    mxDestroyArray(value);
  }
}

// NaN gives 0, and values out of range saturate: 1e19 gives the int64 maximum. 2^63 is exact as a
// double, and the maximum is not, hence the >= test. In range, -3.7 gives -3.
int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Saturates to the int32 range: 3e9 gives 2147483647, and -3e9 gives the minimum.
int32_t TruncToInt32(double value) {
  const int64_t v = TruncToInt64(value);
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Wraps modulo 2^32 instead of saturating: -1 gives 4294967295, and 4294967301 gives 5.
uint32_t TruncToUint32Wrap(double value) {
  return static_cast<uint32_t>(static_cast<uint64_t>(TruncToInt64(value)));
}

// Runs of consecutive values collapse into one range: {1, 2, 3, 5, 7, 8} gives "1-3, 5, 7-8".
// Values are taken in the order given, and an empty list gives "".
std::string RangesText(const std::vector<long long>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

mxArray* DoubleScalar(double value) { return mxCreateDoubleScalar(value); }

mxArray* Uint32Scalar(uint32_t value) {
  mxArray* a = mxCreateNumericMatrix(1, 1, mxUINT32_CLASS, mxREAL);
  std::memcpy(mxGetData(a), &value, sizeof value);
  return a;
}

mxArray* Uint16Scalar(uint16_t value) {
  mxArray* a = mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL);
  std::memcpy(mxGetData(a), &value, sizeof value);
  return a;
}

// The name is cut to 15 characters, or is empty when unreadable; it goes into the usage error
// either way.
void CommandNotBuilt(const mxArray* command) {
  std::string name;
  ReadString(command, 16, &name);
  RaiseF(ErrId::kUsage, "kivomex command string '%s' not recognized", name.c_str());
}

}  // namespace KivoMexFcn
