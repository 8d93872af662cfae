// Timing constants of the stimulation clock and the guarded double-to-integer conversions the
// stimulation word builders use (a plain C++ cast of a NaN, an infinity or an out-of-range
// value is undefined behaviour; these are defined for every double).
#pragma once

#include <cstdint>

namespace StimArith {

constexpr double kTick = 33.333;         // us per tick of the 30 kHz stimulation clock
constexpr double kSubTick = 1.0417;      // us per 1/32 tick
constexpr double kInterPhaseGap = 66.67; // us between the two phases of a biphasic pulse

// True when x is finite and its truncation toward zero fits in a 32-bit signed integer.
bool FitsInt(double x);

// (int)x for values that fit; out-of-range values saturate to INT_MIN / INT_MAX and NaN
// gives 0.
int32_t TruncToInt(double x);

// trunc(x) reduced modulo 2^32: exactly what 32-bit unsigned arithmetic gives for every
// finite value whose truncation is representable, extended exactly to the rest; non-finite
// values give 0.
uint32_t WrapToU32(double x);

}  // namespace StimArith
