// The instrument's clock faults through the real UDP link, in a private network namespace:
// a clock reset, drops after it and a packet stamped hours ahead, as the cache sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "connection/OperNetwork.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

namespace {

namespace Oper = Network::OperNetwork;
using kivo::sim::InstrumentModel;
using kivo::sim::Simulator;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds budget = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ClockFaultsOverTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_NETNS();
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    options.timeScale = 0.2;        // 6000 ticks a second
    options.startTime = 100000000;  // an hour into a session
    sim = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    ASSERT_TRUE(Oper::StartUDPOper(""));
    ASSERT_TRUE(Oper::InitKivoCache());
    cache = &kivo::CurrentSession()->Cache();
    sim->WithInstrument([&](kivo::sim::Instrument& i) {
      const auto* s = i.Model().FindStream(fe, "raw");
      raw = s->number;
      factor = s->conversion;
      electrode = i.Model().Electrodes().front();
    });
  }
  void TearDown() override {
    Oper::NetworkShutdown();
    if (sim) sim->Stop();
  }
  unsigned Time() { return cache->GetTAVUTime(); }
  // The newest `count` raw samples of the first electrode.
  std::vector<float> Newest(unsigned count, unsigned* start) {
    std::vector<float> out(count);
    EXPECT_EQ(cache->GetContDataRaw(start, out.data(), count, &electrode, 1, 0), static_cast<int>(count));
    return out;
  }
  float Scaled(int16_t v) const { return static_cast<float>(v * static_cast<double>(factor)); }
  size_t Missing(const std::vector<float>& w) const {
    return static_cast<size_t>(std::count(w.begin(), w.end(), Scaled(-32768)));
  }

  std::unique_ptr<Simulator> sim;
  KivoCache* cache = nullptr;
  const uint8_t fe = InstrumentModel::FrontEndModule(0);
  uint8_t raw = 0;
  float factor = 1;
  unsigned electrode = 0;
};

TEST_F(ClockFaultsOverTheLink, ResetThenDropsAndAFutureStampedPacket) {
  // Let the rings fill, then restart the clock.
  ASSERT_TRUE(WaitFor([&] { return Time() > 100000000 + 3000; }));
  sim->ResetClock();
  ASSERT_TRUE(WaitFor([&] { return cache->GetClockCounts().resets == 1; }));
  // The new samples are readable at once, at their new times.
  ASSERT_TRUE(WaitFor([&] { return Time() >= 600 && Time() < 9000; }));
  unsigned start = 0;
  const std::vector<float> w = Newest(300, &start);
  EXPECT_LT(start, 9000u);
  for (unsigned i = 0; i < w.size(); ++i)
    ASSERT_EQ(w[i], Scaled(kivo::sim::SampleValue(fe, raw, electrode % 32, start + i))) << i;

  // A real drop after the reset is counted, and so is one after a packet from the future.
  const uint64_t droppedBefore = cache->GetClockCounts().droppedPackets;
  const uint64_t skippedBefore = sim->GetStats().skippedTicks;
  sim->DropPackets(fe, raw, 100);
  sim->SendMalformed(kivo::sim::Malformed::FutureTime);
  const unsigned t0 = Time();
  ASSERT_TRUE(WaitFor([&] { return Time() > t0 + 1500; }));
  sim->DropPackets(fe, raw, 50);
  const unsigned t1 = Time();
  ASSERT_TRUE(WaitFor([&] { return Time() > t1 + 1500; }));
  EXPECT_EQ(cache->GetClockCounts().droppedPackets, droppedBefore + 1);
  EXPECT_EQ(cache->GetClockCounts().resets, 1u);
  const unsigned span = Time() - t0 + 300;
  const size_t missing = Missing(Newest(span, &start));
  EXPECT_GE(missing, 150u);
  // A simulator stalled on a busy machine skips ticks (every stream misses them), and the
  // kernel may drop a datagram.
  EXPECT_LE(missing, 150u + (sim->GetStats().skippedTicks - skippedBefore) + 20u);
}

}  // namespace
