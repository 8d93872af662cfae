// Configuration writes of the plug-in as the simulated instrument receives them, in a
// private network namespace: the digital-output word, and a confirmed selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "NetNs.h"
#include "sim/Simulator.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::Simulator;

namespace {

class ConfigWrites : public NoConnection {
 protected:
  void TearDown() override {
    Unload();
    NoConnection::TearDown();
  }
};

template <typename... A>
Result Invoke(int nlhs, const A&... inputs) {
  return Call(nlhs, std::vector<const mxArray*>{inputs.get()...});
}

}  // namespace

TEST_F(ConfigWrites, DigitalOutputWordAndConfirmedSelection) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.timeScale = 0.05;
  options.instrument.model.frontEnds = 2;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_FALSE(CallTexts(1, {"time"}).raised);

  // SMA output 1 on, the parallel port to 255, then SMA output 3 off: one word each.
  ASSERT_FALSE(Invoke(0, Text("digout"), Row({1, 5}), Row({1, 255})).raised);
  ASSERT_FALSE(Invoke(0, Text("digout"), Double(3), Double(0)).raised);
  std::vector<uint32_t> words;
  for (int i = 0; i < 100 && words.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    words = sim.DigitalOutputs();
  }
  EXPECT_EQ(words, (std::vector<uint32_t>{0x10000000u + 0x00010000u + 0x0F000000u + 255u, 0x40000000u}));

  // A selection confirmed by the instrument's echo, then read from the cache.
  ASSERT_FALSE(Invoke(0, Text("adc2phys"), Double(33), Double(2)).raised);
  EXPECT_EQ(Values(Invoke(1, Text("adc2phys"), Double(33)).Out(0)), std::vector<double>{2});
}

// 'signal' over five front ends: 32 enable properties each, one write per property in the
// command's order. A lookup that fails is reported with nothing sent. With an instrument that
// stops answering after 70 writes, the command fails as one write at a time did, the first two
// front ends changed, and nothing is sent after the failure: at most the window's writes past
// the failing one went out, and the last front end was never written.
TEST_F(ConfigWrites, SignalOverManyElectrodesWithAWindowOfWrites) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.timeScale = 0.05;
  options.instrument.model.frontEnds = 5;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_FALSE(CallTexts(1, {"time"}).raised);
  const std::vector<double> electrodes = {1, 33, 65, 97, 129};
  std::vector<std::pair<unsigned, unsigned>> order;
  for (double e : electrodes) {
    int module = -1, first = -1, count = 0;
    ASSERT_GE(kivo::CurrentSession()->Cache().GetSignalEnableProp(static_cast<int>(e) - 1, "lfp", &module, &first, &count), 0);
    for (int j = 0; j < count; ++j) order.emplace_back(module, first + j);
  }
  ASSERT_EQ(order.size(), 5u * 32u);
  auto writes = [&sim] {
    std::vector<std::pair<unsigned, unsigned>> w;
    sim.WithInstrument([&](kivo::sim::Instrument& i) {
      for (const auto& x : i.Writes()) w.emplace_back(x.module, x.property);
    });
    return w;
  };
  auto enabled = [&sim](const std::pair<unsigned, unsigned>& p) {
    int v = -1;
    sim.WithInstrument([&](kivo::sim::Instrument& i) {
      const auto* b = i.Model().Property(p.first, p.second);
      if (b && b->size() >= 8) v = (*b)[4];
    });
    return v;
  };

  // Every write confirmed: exactly one per property and electrode, in order.
  const Result off = Invoke(0, Text("signal"), Row(electrodes), Text("lfp"), Double(0));
  ASSERT_FALSE(off.raised) << off.error;
  EXPECT_EQ(writes(), order);
  for (const auto& p : order) EXPECT_EQ(enabled(p), 0);

  // A lookup failing part-way is reported before anything is sent.
  const Result partial = Invoke(0, Text("signal"), Row({1, 10241}), Text("lfp"), Double(1));
  EXPECT_EQ(partial.error, "stream lfp not found for electrode 10240");
  ASSERT_EQ(writes().size(), order.size());
  for (size_t k = 0; k < 32; ++k) EXPECT_EQ(enabled(order[k]), 0) << k;

  const size_t mark = writes().size();
  sim.WithInstrument([](kivo::sim::Instrument& i) { i.AnswerWritesThenStop(70); });
  const auto start = std::chrono::steady_clock::now();
  const Result on = Invoke(0, Text("signal"), Row(electrodes), Text("lfp"), Double(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(on.error, "failed to set property");
  EXPECT_EQ(on.errorId, "kivomex:timeout");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto all = writes();
  ASSERT_GE(all.size(), mark + 71);
  const std::vector<std::pair<unsigned, unsigned>> second(all.begin() + static_cast<long>(mark), all.end());
  EXPECT_LE(second.size(), 70u + 32u);  // the failing write and at most 31 behind it
  EXPECT_TRUE(std::equal(second.begin(), second.end(), order.begin()));
  for (size_t k = 0; k < 70; ++k) EXPECT_EQ(enabled(order[k]), 1) << k;
  for (size_t k = 70; k < order.size(); ++k) EXPECT_EQ(enabled(order[k]), 0) << k;
}
