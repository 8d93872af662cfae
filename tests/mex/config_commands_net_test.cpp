// Configuration writes of the plug-in as the simulated instrument receives them, in a
// private network namespace: the digital-output word, and a confirmed selection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
