#include "client/StimArith.h"

#include <cmath>
#include <limits>

namespace StimArith {

namespace {
constexpr double kIntLimit = 2147483648.0;  // 2^31
constexpr double kU32Modulus = 4294967296.0;  // 2^32
}  // namespace

bool FitsInt(double x) {
  // Truncation toward zero fits in [-2^31, 2^31 - 1] exactly when -2^31 - 1 < x < 2^31.
  return x > -kIntLimit - 1.0 && x < kIntLimit;  // false for NaN
}

int32_t TruncToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kIntLimit) return std::numeric_limits<int32_t>::max();
  if (x <= -kIntLimit - 1.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

uint32_t WrapToU32(double x) {
  if (!std::isfinite(x)) return 0;
  // fmod is exact, so the reduction loses nothing however large x is.
  double r = std::fmod(std::trunc(x), kU32Modulus);
  if (r < 0) r += kU32Modulus;
  return static_cast<uint32_t>(r);  // 0 <= r < 2^32: defined
}

}  // namespace StimArith
