// One window across 16 live front ends through kivolib's 'cont' read (kv_cont_stream): the
// simulated instrument streams every front end at the real rate, so packets of one instant
// arrive in different datagrams and receive batches. In every window every row holds the
// samples of the window's own times: each value is the formula's at its column's time, or
// the missing value (a tick the simulator skipped on a loaded machine), never a sample of
// another time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "kivolib.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

namespace {

using kivo::sim::Simulator;

// Under ThreadSanitizer the whole process runs many times slower: 16 front ends at the real
// rate leave the handshake no time. A quarter of the rate still spreads one instant's
// packets over several datagrams and receive batches.
#if defined(__SANITIZE_THREAD__)
constexpr double kTimeScale = 0.25;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kTimeScale = 0.25;
#else
constexpr double kTimeScale = 1.0;
#endif
#else
constexpr double kTimeScale = 1.0;
#endif

TEST(ContRows, SixteenFrontEndsShareEveryWindowsTimes) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.instrument.model.frontEnds = 16;
  options.timeScale = kTimeScale;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_EQ(kv_open(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rings hold whole windows
  // Channels 0 and 17 of each front end: front end f is module 2 f + 1, raw is its stream 1.
  std::vector<unsigned> ids;
  for (unsigned f = 0; f < 16; ++f) {
    ids.push_back(f * 32);
    ids.push_back(f * 32 + 17);
  }
  const int n = static_cast<int>(ids.size());
  constexpr int kCount = 300;  // 10 ms
  std::vector<float> adc(static_cast<size_t>(n) * kCount);
  int shifted = 0, windows = 0;
  for (int read = 0; read < 300; ++read) {
    unsigned t0 = 0;
    ASSERT_EQ(kv_cont_stream(&t0, adc.data(), kCount, ids.data(), n, 0, "raw", 1), kCount);
    ++windows;
    int bad = 0;
    for (int row = 0; row < n; ++row) {
      const unsigned fe = ids[row] / 32, c = ids[row] % 32;
      for (int k = 0; k < kCount; ++k) {
        const float v = adc[static_cast<size_t>(row) * kCount + k];
        if (v == -32768.f) continue;
        if (v != static_cast<float>(kivo::sim::SampleValue(2 * fe + 1, 1, c, t0 + static_cast<unsigned>(k)))) ++bad;
      }
    }
    if (bad != 0) ++shifted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // spread over the stream
  }
  kv_close();
  sim.Stop();
  EXPECT_EQ(windows, 300);
  EXPECT_EQ(shifted, 0) << "windows with a row off its times";
}

}  // namespace
