// 'cont' on live data from the simulated instrument streaming at the real rate, in a private
// network namespace: every row of one window holds the samples of the same instrument
// times, read after read, while the network thread keeps filing new packets (read one
// electrode at a time, the rows of a window were up to tens of ticks apart).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "NetNs.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::Simulator;

namespace {

class LiveCont : public NoConnection {
 protected:
  void TearDown() override {
    Unload();
    NoConnection::TearDown();
  }
};

}  // namespace

TEST_F(LiveCont, RowsOfOneWindowHoldTheSameTimes) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.instrument.model.frontEnds = 2;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_FALSE(CallTexts(1, {"time"}).raised);
  // Until the rings hold a whole window, its older samples are gaps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Electrodes 1 to 32: front end 0, raw stream 1 of module 1, one sample per tick.
  std::vector<double> electrodes;
  for (int e = 1; e <= 32; ++e) electrodes.push_back(e);
  const Array list = Row(electrodes);
  int windows = 0;
  int misaligned = 0;
  for (int read = 0; read < 200; ++read) {
    const Result r = Call(2, std::vector<const mxArray*>{Text("cont-adc").get(), list.get(), Double(100).get(),
                                                          Text("raw").get()});
    ASSERT_FALSE(r.raised) << r.error;
    const std::vector<double> data = Values(r.Out(0));
    const size_t m = data.size() / 32;
    if (m == 0) continue;
    ++windows;
    const uint32_t t0 = static_cast<uint32_t>(Values(r.Out(1))[0]);
    // Samples a loaded machine lost on the way are gaps in every row alike: only the columns
    // whose last row (the one the window's time was read with) holds its non-zero sample
    // are compared.
    size_t bad = 0;
    for (size_t k = 0; k < m; ++k) {
      const uint32_t t = t0 + static_cast<uint32_t>(k);
      const int16_t last = kivo::sim::SampleValue(1, 1, 31, t);
      if (last == 0 || data[31 + 32 * k] != last) continue;
      for (size_t row = 0; row < 31; ++row)
        if (data[row + 32 * k] != kivo::sim::SampleValue(1, 1, static_cast<unsigned>(row), t)) ++bad;
    }
    if (bad != 0) ++misaligned;
  }
  EXPECT_GT(windows, 150);
  EXPECT_EQ(misaligned, 0);
}

// A window read right after start-up reaches back before the first packet of the stream:
// those samples read as missing (-32768 counts), never as zeros, and the window's start time
// dates every delivered sample truly (sample k of the 30 kHz stream was taken at t0 + k).
TEST_F(LiveCont, WindowRightAfterStartUpIsMissingBeforeTheFirstPacket) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.instrument.model.frontEnds = 1;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_FALSE(CallTexts(1, {"time"}).raised);

  // The whole 5 seconds a ring keeps: far more than has arrived since start-up. The first
  // data packets may still be on their way when start-up returns: read until some came in.
  std::vector<double> data;
  uint32_t t0 = 0;
  size_t missing = 0;
  size_t delivered = 0;
  for (int attempt = 0; attempt < 40 && delivered == 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Result r = Call(2, std::vector<const mxArray*>{Text("cont-adc").get(), Double(1).get(), Double(5000).get(),
                                                          Text("raw").get()});
    ASSERT_FALSE(r.raised) << r.error;
    data = Values(r.Out(0));
    ASSERT_EQ(data.size(), 150000u);
    t0 = static_cast<uint32_t>(Values(r.Out(1))[0]);
    missing = static_cast<size_t>(std::count(data.begin(), data.end(), -32768.0));
    delivered = data.size() - missing;
  }
  for (size_t k = 0; k < data.size(); ++k) {
    if (data[k] == -32768.0) continue;
    ASSERT_EQ(data[k], kivo::sim::SampleValue(1, 1, 0, t0 + static_cast<uint32_t>(k))) << "sample " << k;
  }
  EXPECT_EQ(data.front(), -32768.0);
  EXPECT_GT(missing, 0u);
  EXPECT_GT(delivered, 0u);
}
