// The instrument clock as the intake follows it: which time stamps are plausible, when a
// step is a clock reset or a jump, and what is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cache/InstrumentClock.h"

namespace {

using Verdict = InstrumentClock::Verdict;
// The step tables use these short names: accept, drop, and reset.
constexpr Verdict A = Verdict::kAccept, X = Verdict::kDrop, R = Verdict::kReset;
// One hour of instrument ticks at 30000 per second.
constexpr uint32_t kHour = 3600u * 30000u;

struct Step {
  bool clockPacket;  // module 0 (true) or a data packet
  uint32_t time;
  Verdict verdict;
};
// C builds a step for a module-0 clock packet; D builds one for a data packet.
Step C(uint32_t t, Verdict v) { return {true, t, v}; }
Step D(uint32_t t, Verdict v) { return {false, t, v}; }

TEST(InstrumentClock, PlausibleTimesResetsAndJumps) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t now;
    uint64_t resets, dropped;
  };
  // In "bound edges", once the clock stands at 160000, times from 130000 to 190000 are accepted
  // and anything outside is dropped. A far step back is dropped at first and counts as a reset
  // only when the next packet confirms it. The 0xFFFFFF00 to 0x10 step is accepted because steps
  // are taken modulo 2^32.
  const std::vector<Case> cases = {
      {"data three hours ahead", {C(1000, A), D(1030, A), D(1030 + 3 * kHour, X), D(1060, A)}, 1060, 0, 1},
      {"stray time packet", {C(1000, A), C(0x40000000, X), D(1030, A), C(1060, A), D(0x40000010, X)}, 1060, 0, 2},
      {"bound edges", {C(100000, A), D(130000, A), D(160000, A), D(190001, X), D(130000, A), D(129999, X)}, 160000, 0, 2},
      {"reset confirmed by data", {C(900000, A), D(900010, A), C(0, X), D(1, R), D(2, A), C(30, A)}, 30, 1, 1},
      {"reset confirmed by the next time packet", {C(900000, A), C(30, X), C(60, R), D(61, A)}, 61, 1, 1},
      {"two unrelated strays", {C(900000, A), C(10, X), C(500000, X), D(900030, A)}, 900030, 0, 2},
      {"outage: a jump ahead", {C(1000, A), D(91000, X), C(91030, X), D(91031, A), D(91060, A)}, 91060, 0, 2},
      {"the 32-bit wrap", {C(0xFFFFFF00u, A), D(0x10, A), C(0x20, A), D(0xFFFFFFF0u, A)}, 0x20, 0, 0},
      {"data before any time packet", {D(5, A), D(0x80000000u, A), C(100, A), D(200, A)}, 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentClock clock;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Verdict v = s.clockPacket ? clock.OnClockPacket(s.time) : clock.OnDataPacket(s.time);
      EXPECT_EQ(v, s.verdict) << "step " << i;
    }
    // Now() is the last accepted time; resets and drops are totals kept for the clock's whole
    // life.
    EXPECT_EQ(clock.Now(), c.now);
    EXPECT_EQ(clock.Resets(), c.resets);
    EXPECT_EQ(clock.Dropped(), c.dropped);
  }
}

}  // namespace
