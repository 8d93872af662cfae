#pragma once
// Small helpers every handler uses: reading texts whole, storing outputs within the slots
// the host gives, and converting doubles safely.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivomex/MexApi.h"

namespace KivoMexFcn {

// Reads a char input as the host's mxGetString would into a buffer of `bufferBytes` bytes,
// but reads the whole text first so that every host behaves alike: 0 and the text when it
// has at most bufferBytes - 1 characters; 1 when the input is not text (out empty) or is
// longer (out holds the first bufferBytes - 1 characters, for rules that truncate).
int ReadString(const mxArray* input, size_t bufferBytes, std::string* out);

// Stores an output into slot `index` when the host gave room for it (max(nlhs, 1) slots);
// otherwise frees it. Never write plhs beyond that.
void SetOutput(int nlhs, mxArray* plhs[], int index, mxArray* value);
// Output slots the host gave.
inline int OutputSlots(int nlhs) { return nlhs > 1 ? nlhs : 1; }

// Doubles to integers with truncation toward zero, saturated to the target's range (NaN
// gives 0).
int64_t TruncToInt64(double value);
int32_t TruncToInt32(double value);
// Truncated, then taken modulo 2^32 (so -1 becomes 0xFFFFFFFF): the wrap the commands'
// unsigned 32-bit arithmetic gives, for numbers within the 64-bit range.
uint32_t TruncToUint32Wrap(double value);
// A 1-based electrode number as the cache's 0-based id: truncated, minus one. Numbers below 1
// or past the 32-bit range (and NaN) become an id the cache does not know: a number never
// wraps onto another electrode (2^32 + 1 is not electrode 1).
inline uint32_t ElectrodeIdFromNumber(double number) {
  if (!(number >= 1.0 && number < 4294967296.0)) return UINT32_MAX;
  return static_cast<uint32_t>(number) - 1u;
}

// Numbers as a short list of ranges, in the order given: {1,2,3,7,9,10} -> "1-3, 7, 9-10".
std::string RangesText(const std::vector<long long>& numbers);

// A 1x1 double, and a 1x1 array of one numeric class holding `value`.
mxArray* DoubleScalar(double value);
mxArray* Uint32Scalar(uint32_t value);
mxArray* Uint16Scalar(uint16_t value);

// For a command of the table whose handler this build does not have yet: answers as for a
// command string that is not in the table.
[[noreturn]] void CommandNotBuilt(const mxArray* command);

}  // namespace KivoMexFcn
