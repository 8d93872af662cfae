// Two instruments in one program through kivolib's sessions: two simulators on loopback in a
// private network namespace, the desk set-up of two instruments (one sends from and to
// 127.0.0.1, the other from and to 127.0.0.2), with different start times, front-end
// counts and module sets, so that one's data can never pass for the other's. The C program
// tests/lib/two_instruments.c reads, writes and closes against two kivosim processes; here
// the handles' edges and the independence of the sessions' locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "kivolib.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;

// Raw samples of electrode e (front end e / 32, module 2 f + 1, stream 1), 0.25 uV a count.
float RawValue(unsigned electrode, uint32_t t) {
  const unsigned fe = electrode / 32, c = electrode % 32;
  return 0.25f * static_cast<float>(kivo::sim::SampleValue(2 * fe + 1, 1, c, t));
}

struct Desk {
  const char* address;
  int frontEnds;
  bool analog;
  uint32_t startTime;
};

constexpr Desk kFirst{"127.0.0.1", 2, true, 0};
constexpr Desk kSecond{"127.0.0.2", 3, false, 50u * 1000 * 1000};

std::unique_ptr<Simulator> StartDesk(const Desk& d) {
  Simulator::Options o;
  o.bindAddress = d.address;
  o.destination = d.address;
  o.startTime = d.startTime;
  o.instrument.model.frontEnds = d.frontEnds;
  o.instrument.model.analog = d.analog;
  o.instrument.model.wireless = false;
  auto sim = std::make_unique<Simulator>(o);
  std::string error;
  EXPECT_TRUE(sim->Start(&error)) << d.address << ": " << error;
  return sim;
}

// Reads `rounds` windows of 300 raw samples of `ids` (electrodes of one front end: a window
// across front ends can be a tick apart between them, which is the cache's matter and not
// these tests') and counts the samples that are not the
// formula's, and the windows whose time lies outside [from, below).
struct Reading {
  int failed = 0;
  int wrong = 0;
  int misplaced = 0;
  int windows = 0;
  Clock::duration longest{};
};
Reading ReadWindows(kv_session* s, const std::vector<unsigned>& ids, int rounds, uint32_t from, uint32_t below,
                    const std::atomic<bool>* until = nullptr) {
  Reading r;
  std::vector<float> data(300 * ids.size());
  for (int i = 0; until != nullptr ? until->load() : i < rounds; ++i) {
    unsigned t0 = 0;
    const auto start = Clock::now();
    const int n = kvs_cont_raw(s, &t0, data.data(), 300, ids.data(), static_cast<int>(ids.size()), 0);
    const auto took = Clock::now() - start;
    if (took > r.longest) r.longest = took;
    if (n != 300) {
      ++r.failed;
      continue;
    }
    ++r.windows;
    if (t0 < from || t0 >= below) ++r.misplaced;
    for (size_t e = 0; e < ids.size(); ++e)
      for (unsigned k = 0; k < 300; ++k)
        if (data[e * 300 + k] != RawValue(ids[e], t0 + k)) ++r.wrong;
  }
  return r;
}

class TwoInstruments : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_NETNS();
    first_ = StartDesk(kFirst);
    second_ = StartDesk(kSecond);
    ASSERT_EQ(kv_session_open(kFirst.address, 0, &a_), 0) << kv_last_error_text();
    ASSERT_EQ(kv_session_open(kSecond.address, 0, &b_), 0) << kv_last_error_text();
    std::this_thread::sleep_for(300ms);  // rings fill
  }
  void TearDown() override {
    if (a_ != nullptr) kv_session_close(a_);
    if (b_ != nullptr) kv_session_close(b_);
    if (first_) first_->Stop();
    if (second_) second_->Stop();
  }
  std::unique_ptr<Simulator> first_, second_;
  kv_session* a_ = nullptr;
  kv_session* b_ = nullptr;
};

TEST_F(TwoInstruments, EachSessionSeesItsOwnInstrumentAndTheDefaultNone) {
  unsigned ids[256];
  EXPECT_EQ(kvs_list_elec(a_, ids, 256, nullptr), 2 * 32 + 16);  // two front ends, analog inputs
  EXPECT_EQ(kvs_list_elec(b_, ids, 256, nullptr), 3 * 32);       // three, no analog module
  EXPECT_LT(kvs_time(a_), kSecond.startTime);
  EXPECT_GE(kvs_time(b_), kSecond.startTime);
  EXPECT_EQ(kv_time(), 0u) << "the default connection is not open";
  float data[300];
  const unsigned thirdFrontEnd = 70;
  unsigned t0 = 0;
  EXPECT_EQ(kvs_cont_raw(a_, &t0, data, 300, &thirdFrontEnd, 1, 0), -1);
  EXPECT_EQ(kvs_cont_raw(b_, &t0, data, 300, &thirdFrontEnd, 1, 0), 300);
  EXPECT_EQ(kvs_time(nullptr), 0u);
  EXPECT_EQ(kvs_list_elec(nullptr, ids, 256, nullptr), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_NOT_OPEN);
}

// Calls on two sessions run in parallel: while one session's call waits a whole second for
// an echo that never comes, the other reads on without waiting for it; closing one leaves
// the other streaming.
TEST_F(TwoInstruments, OneSessionBlockedOrClosedNeverHoldsTheOther) {
  first_->SetAnswerWrites(false);
  std::atomic<bool> reading{true};
  Reading rb;
  std::thread readB([&] { rb = ReadWindows(b_, {64, 95}, 0, kSecond.startTime, UINT32_MAX, &reading); });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(kvs_filter_set_confirmed(a_, 0, "lfp", 1), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(kv_session_close(a_), 0);
  a_ = nullptr;
  std::this_thread::sleep_for(300ms);
  reading = false;
  readB.join();
  EXPECT_EQ(rb.failed, 0);
  EXPECT_EQ(rb.wrong, 0);
  EXPECT_EQ(rb.misplaced, 0);
  EXPECT_GT(rb.windows, 100) << "reads went on at full speed";
  EXPECT_LT(rb.longest, 200ms) << "no read waited for the other session";
}

}  // namespace
