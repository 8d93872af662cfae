// The start-up handshake against the simulated full instrument, in a private network
// namespace: with the default broadcast address and with an explicit address.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "connection/OperNetwork.h"
#include "network/ConfigBuffer.h"
#include "sim/Simulator.h"

namespace {

namespace Oper = Network::OperNetwork;
using kivo::sim::Simulator;

Simulator::Options FullInstrument() {
  Simulator::Options options;
  options.instrument.model.frontEnds = 16;
  options.timeScale = 0.05;  // the data streams at a twentieth of the real rate: a cheap test
  return options;
}

// What the cache holds after the handshake matches the simulated instrument.
void ExpectSameInstrument(Simulator& sim) {
  KivoCache& cache = kivo::CurrentSession()->Cache();
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 0);
  size_t modules = 0;
  std::vector<unsigned> electrodes;
  sim.WithInstrument([&](kivo::sim::Instrument& instrument) {
    modules = instrument.Model().ModuleIds().size();
    electrodes = instrument.Model().Electrodes();
  });
  EXPECT_EQ(cache.GetModuleList().size(), modules);
  std::vector<unsigned> listed(20000);
  listed.resize(cache.GetElecList(listed.data(), static_cast<unsigned>(listed.size()), ""));
  EXPECT_EQ(listed.size(), electrodes.size());
  EXPECT_FALSE(kivo::CurrentSession()->Client().StimAddresses().empty());
}

class SimulatorHandshake : public ::testing::Test {
 protected:
  void TearDown() override { Oper::NetworkShutdown(); }
};

TEST_F(SimulatorHandshake, DefaultBroadcastAddress) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options = FullInstrument();
  options.instrument.operators = {130};
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_TRUE(Oper::StartUDPOper(""));
  ASSERT_TRUE(Oper::InitKivoCache());
  ExpectSameInstrument(sim);
  // The operator heard during discovery was asked for its recording trial descriptor: the
  // request is in the configuration ring the link drained.
  KivoCache& cache = kivo::CurrentSession()->Cache();
  EXPECT_TRUE(cache.IsOperator(130));
  const uint8_t* ring = kivo::CurrentSession()->Ring().Data();
  int trialRequests = 0;
  for (uint64_t at = 0; at < kivo::CurrentSession()->Ring().Committed() && ring[at] >= 3; at += ring[at] * 4u) {
    const std::vector<uint8_t> p(ring + at, ring + at + ring[at] * 4u);
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 0, 0, 0, 150, 0, 0xFF, 0x7F};
    trialRequests += p == expected ? 1 : 0;
  }
  unsigned operators[16];
  const unsigned known = cache.GetOperators(operators, 16);  // 130, and 150 once it answered
  EXPECT_GE(trialRequests, 1);
  EXPECT_LE(trialRequests, static_cast<int>(known));
  // Operators answer from the trial-descriptor address; the cache files the answer there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (cache.GetTrialDescriptor(kivo::kTrialDescriptorProcessor).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.GetTrialDescriptor(kivo::kTrialDescriptorProcessor).size(), KivoCache::kTrialDescriptorBytes);
}

TEST_F(SimulatorHandshake, ExplicitAddress) {
  KIVO_REQUIRE_NETNS();
  // The simulator listens on 192.168.43.1 only, so the broadcast on 192.168.42.0/24 would
  // not reach it: the handshake completes only if the packets go to the given address.
  Simulator::Options options = FullInstrument();
  options.bindAddress = "192.168.43.1";
  options.destination = "192.168.43.1";
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  ASSERT_TRUE(Oper::StartUDPOper("192.168.43.1"));
  ASSERT_TRUE(Oper::InitKivoCache());
  ExpectSameInstrument(sim);
}

TEST_F(SimulatorHandshake, DefaultBroadcastDoesNotReachAnInstrumentElsewhere) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options = FullInstrument();
  options.bindAddress = "192.168.43.1";
  options.destination = "192.168.43.1";
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_FALSE(Oper::InitKivoCache());
}

}  // namespace
