// Failed sends on the UDP link through kivolib, against the simulator in a private network
// namespace whose route to the instrument's broadcast address the test takes away: for a
// moment (the sends meanwhile are counted with their error, and writes after it reach the
// instrument) and for longer than the link allows (the link is lost, with the reason).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "NetNs.h"
#include "RouteDown.h"
#include "kivolib.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;

// An unconfirmed write that is no stimulation: SMA output 0 to 1.
const unsigned kOutput = 0;
const unsigned kValue = 1;

kv_link_error_info Errors() {
  kv_link_error_info e{};
  EXPECT_EQ(kv_link_errors(&e), 0) << kv_last_error_text();
  return e;
}

class LinkErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_NETNS();
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    options.timeScale = 0.05;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ASSERT_EQ(kv_open(), 0) << kv_last_error_text();
  }
  void TearDown() override {
    kv_close();
    if (sim_) sim_->Stop();
  }

  // One unconfirmed write, and the wait until the link has tried it: a datagram of its own.
  static bool WriteAndSeeItFail() {
    const double before = Errors().failedSends;
    if (kv_digout(&kOutput, &kValue, 1) != 0) return false;
    const auto end = Clock::now() + 2s;
    while (Errors().failedSends == before) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(LinkErrors, SendsThatFailForAMomentAreCountedAndLaterWritesArrive) {
  kv_link_error_info e{};
  ASSERT_EQ(kv_link_errors(nullptr), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_ARGUMENT);
  e = Errors();
  EXPECT_EQ(e.failedSends, 0);
  EXPECT_STREQ(e.lastSendError, "");
  EXPECT_EQ(e.lastSendErrorMsAgo, -1);
  {
    kivo_test::RouteDown route;
    if (!route.Down()) GTEST_SKIP() << "routes cannot be changed here";
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WriteAndSeeItFail()) << i;
      std::this_thread::sleep_for(100ms);
    }
  }
  e = Errors();
  EXPECT_EQ(e.failedSends, 3);
  EXPECT_EQ(e.lastSendErrorCode, EHOSTUNREACH);
  EXPECT_STREQ(e.lastSendError, "No route to host");
  EXPECT_GE(e.lastSendErrorMsAgo, 0);
  EXPECT_EQ(e.failedReceives, 0);

  // The route is back: a confirmed write is echoed, so it reached the instrument.
  EXPECT_EQ(kv_stim_enable_set_confirmed(1), 0) << kv_last_error_text();
  EXPECT_EQ(kv_stim_enable(), 1);
  kv_link_info info{};
  ASSERT_EQ(kv_link_status(&info), 0);
  EXPECT_EQ(info.connected, 1);
  EXPECT_EQ(Errors().sendsFailingMs, 0);
}

TEST_F(LinkErrors, SendsThatKeepFailingLoseTheLinkWithTheReason) {
  kivo_test::RouteDown route;
  if (!route.Down()) GTEST_SKIP() << "routes cannot be changed here";
  const auto start = Clock::now();
  while (Clock::now() - start < 4s && WriteAndSeeItFail()) std::this_thread::sleep_for(100ms);
  const std::string lost = "lost the link to the instrument: sends failing for 2 s: No route to host";
  EXPECT_EQ(kv_digout(&kOutput, &kValue, 1), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_LINK_LOST);
  EXPECT_EQ(kv_last_error_text(), "kv_digout: " + lost);
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(kv_time(), 0u);
  EXPECT_EQ(kv_last_error(), KV_ERR_LINK_LOST);
  EXPECT_EQ(kv_last_error_text(), lost);

  // The link functions still answer.
  kv_link_info info{};
  ASSERT_EQ(kv_link_status(&info), 0);
  EXPECT_EQ(info.connected, 0);
  const kv_link_error_info e = Errors();
  EXPECT_GE(e.sendsFailingMs, 2000);
  EXPECT_STREQ(e.lastSendError, "No route to host");

  route.Restore();
  EXPECT_EQ(kv_close(), 0);
  ASSERT_EQ(kv_open(), 0) << kv_last_error_text();
  EXPECT_EQ(Errors().failedSends, 0) << "a new connection counts afresh";
}

}  // namespace
