/*
 * Gives the ring memory budget in bytes, read once from KIVO_RING_BUDGET_MB in megabytes; unset or
 * empty means kDefaultBytes, and a malformed or out-of-range value warns and falls back to it.
 */
#include "cache/RingBudget.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "protocol/Diagnostics.h"

namespace {

size_t ReadDefaultBytes() {
  const char* text = std::getenv("KIVO_RING_BUDGET_MB");
  if (text == nullptr || *text == '\0') return RingBudget::kDefaultBytes;
  char* end = nullptr;
  // Cleared so that only strtoull's own overflow sets errno.
  errno = 0;
  const unsigned long long mb = std::strtoull(text, &end, 10);
  // The SIZE_MAX bound keeps the shift by 20 below within size_t on 32-bit hosts.
  if (errno != 0 || *end != '\0' || mb < 16 || mb > (1ull << 20) || mb > (SIZE_MAX >> 20)) {
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err,
              "KivoCache: KIVO_RING_BUDGET_MB=%s is not a number of megabytes from 16 to 1048576; "
              "the ring budget stays %zu MB\n",
              text, RingBudget::kDefaultBytes >> 20);
    return RingBudget::kDefaultBytes;
  }
  return static_cast<size_t>(mb) << 20;
}

}  // namespace

size_t RingBudget::DefaultBytes() {
  // Read on first call only; later environment changes are not seen.
  static const size_t bytes = ReadDefaultBytes();
  return bytes;
}
