// Opens and closes on several threads against the simulator, in a private network namespace:
// what one connection's close does never reaches the connection opened after it, and a
// connection is used by other threads only once its start-up is complete, stimulation
// addresses included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "NetNs.h"
#include "kivolib.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;

class SessionRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_NETNS();
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  void TearDown() override {
    kv_close();
    if (sim_) sim_->Stop();
  }
  std::unique_ptr<Simulator> sim_;
};

// A close on one thread that overlaps an open completing on another: the new connection
// keeps its own state (it runs, and its operators can be addressed), whatever the close
// of the older one did meanwhile.
TEST_F(SessionRaces, CloseOverlappingAnOpenLeavesTheNewConnectionWhole) {
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(kv_open_addr("127.0.0.1"), 0) << round;
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      kv_close();
      closed = true;
    });
    // Opens until one succeeds after the close above began: the first tries may meet the
    // older connection still there (that open closes it and answers -1).
    int opened = -1;
    const auto deadline = Clock::now() + 10s;
    while (opened != 0 && Clock::now() < deadline) opened = kv_open_addr("127.0.0.1");
    closer.join();
    ASSERT_EQ(opened, 0) << round << ": " << kv_last_error_text();
    ASSERT_TRUE(closed.load());
    // Nothing closes after this point: the open connection must be whole.
    kv_link_info info{};
    ASSERT_EQ(kv_link_status(&info), 0) << round;
    EXPECT_EQ(info.connected, 1) << round;
    EXPECT_EQ(info.tcp, 0) << round;
    unsigned ids[8];
    EXPECT_GT(kv_list_elec(ids, 8, nullptr), 0) << round << ": " << kv_last_error_text();
    if (::testing::Test::HasFailure()) break;
    ASSERT_EQ(kv_close(), 0);
  }
}

// While one thread re-opens again and again, another sends stimulation strings for an
// electrode that can stimulate: each call either finds no connection or sends, never
// "an electrode cannot stimulate" (a connection used before its stimulation addresses
// were in place).
TEST_F(SessionRaces, StimulationAddressesAreInPlaceBeforeOthersUseTheConnection) {
  constexpr const char* kTrain = "Elect=4;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0";
  // The calls made while no connection is open print their notice: not a million times here.
  kv_set_log([](int, const char*, void*) {}, nullptr);
  std::atomic<bool> reopening{true};
  std::atomic<int> sent{0};
  std::atomic<int> refusedElectrode{0};
  std::thread stimulator([&] {
    while (reopening) {
      const int r = kv_stim_string(kTrain);
      if (r == 0) ++sent;
      if (r == 1) ++refusedElectrode;
    }
  });
  for (int round = 0; round < 60; ++round) {
    kv_close();
    ASSERT_EQ(kv_open_addr("127.0.0.1"), 0) << round << ": " << kv_last_error_text();
    std::this_thread::sleep_for(10ms);  // open for a moment: some strings are sent
  }
  reopening = false;
  stimulator.join();
  kv_set_log(nullptr, nullptr);
  EXPECT_EQ(refusedElectrode.load(), 0);
  EXPECT_GT(sent.load(), 0) << "the stimulation strings met an open connection";
}

}  // namespace
