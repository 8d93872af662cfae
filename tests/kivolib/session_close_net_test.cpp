// kivolib calls and the session's lifetime, against the simulator in a private network
// namespace: a kv_close on one thread while others wait inside calls (the Stop button of a
// C or Python program) ends each wait at once with its failure and KV_ERR_CLOSED, and frees
// nothing under them; a kv_open_addr while another thread reads does not crash it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "connection/Session.h"
#include "kivolib.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;
using Bytes = std::vector<uint8_t>;

// A packet from operator `from` announcing itself (an operator descriptor).
Bytes OperatorAnnouncement(uint8_t from) {
  const Bytes payload = {1, kivo::TypeByte(kivo::KivoTypeId::KivoOperatorDescriptor), 0, 0};
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WritePacket(out.data(), out.size(), from, 0, 0, 1, from, 0, kivo::kTrialDescriptorProperty,
                               kivo::ByteView(payload.data(), payload.size())));
  return out;
}

class SessionClose : public ::testing::Test {
 protected:
  void Start() {
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    options.instrument.model.wirelessSlot = 15;
    // Answers that never come within the calls' time-outs.
    options.instrument.impedanceDelay = 10min;
    options.instrument.transceiverDelay = 10min;
    options.timeScale = 0.05;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ASSERT_EQ(kv_open(), 0);
  }
  void TearDown() override {
    kv_close();
    if (sim_) sim_->Stop();
  }
  std::unique_ptr<Simulator> sim_;
};

struct Outcome {
  int result = 0;
  int error = KV_OK;
  Clock::duration took{};
};

// Runs `call` on a thread of its own, closes the session once it waits, and answers what
// the call returned.
Outcome CloseWhileWaiting(const std::function<int()>& call) {
  Outcome out;
  std::atomic<bool> entered{false};
  std::thread waiting([&] {
    entered = true;
    const auto start = Clock::now();
    out.result = call();
    out.error = kv_last_error();
    out.took = Clock::now() - start;
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(300ms);  // well inside the call's wait
  EXPECT_EQ(kv_close(), 0);
  waiting.join();
  return out;
}

TEST_F(SessionClose, CloseEndsEveryWaitWithClosed) {
  KIVO_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::function<int()> call;
    Clock::duration budget;  // how long the call would otherwise wait
    const char* printed;     // what the call says of it (never a time-out's text)
  };
  unsigned ids[3] = {0, 1, 2};
  float values[3] = {};
  uint16_t status[32] = {};
  uint16_t command[34] = {1, 2, 7, 9};
  char text[64] = {};
  const Case cases[] = {
      {"kv_imp", [&] { return kv_imp(values, ids, 3); }, 120s,
       "kv_imp: the connection was closed while waiting for the impedance measurement\n"},
      {"kv_transceiver_status", [&] { return kv_transceiver_status(status, 15); }, 5s,
       "kv_transceiver_status: the connection was closed while waiting for the implant's status\n"},
      {"kv_transceiver_command", [&] { return kv_transceiver_command(15, command); }, 5s,
       "kv_transceiver_command: the connection was closed while waiting for the transceiver to acknowledge the "
       "command\n"},
      {"kv_trial", [&] {
         return kv_trial(140, nullptr, nullptr, nullptr, nullptr, nullptr, text, sizeof text, nullptr, 0, nullptr,
                         nullptr, nullptr);
       },
       2s, ""},
  };
  struct Printed {
    std::mutex lock;
    std::string texts;
  };
  for (const Case& c : cases) {
    Start();
    if (std::string(c.what) == "kv_trial") {
      // An operator the instrument link knows of but that never answers.
      const Bytes announce = OperatorAnnouncement(140);
      const kivo::KivoPacket packet(announce.data(), announce.size());
      kivo::CurrentSession()->Cache().ProcKivoPacket(&packet);
    }
    Printed printed;
    kv_set_log(
        [](int, const char* t, void* ctx) {
          auto* p = static_cast<Printed*>(ctx);
          std::lock_guard<std::mutex> guard(p->lock);
          p->texts += t;
        },
        &printed);
    const Outcome o = CloseWhileWaiting(c.call);
    kv_set_log(nullptr, nullptr);
    EXPECT_EQ(printed.texts, c.printed) << c.what;
    EXPECT_NE(o.result, 0) << c.what;
    EXPECT_EQ(o.error, KV_ERR_CLOSED) << c.what << ": " << kv_last_error_text();
    EXPECT_LT(o.took, c.budget) << c.what;
    // Closed: new calls are refused, and a new session opens.
    EXPECT_EQ(kv_imp(values, ids, 3), -1) << c.what;
    EXPECT_EQ(kv_last_error(), KV_ERR_NOT_OPEN) << c.what;
    TearDown();
    sim_.reset();
  }
}

TEST_F(SessionClose, OpenWhileAnotherThreadReads) {
  KIVO_REQUIRE_NETNS();
  Start();
  std::atomic<int> failure{0};
  std::atomic<int> code{KV_OK};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    unsigned ids[64];
    float data[2 * 100];
    unsigned t0 = 0;
    for (;;) {
      const int n = kv_list_elec(ids, 64, nullptr);
      if (n < 0) {
        failure = n;
        code = kv_last_error();
        return;
      }
      const unsigned two[2] = {0, 1};
      if (kv_cont_raw(&t0, data, 100, two, 2, 0) < 0) {
        failure = -1;
        code = kv_last_error();
        return;
      }
      ++reads;
    }
  });
  while (reads.load() < 20) std::this_thread::yield();
  // Opening while open closes the connection and answers -1.
  EXPECT_EQ(kv_open_addr("127.0.0.1"), -1);
  reader.join();
  EXPECT_EQ(failure.load(), -1);
  EXPECT_TRUE(code.load() == KV_ERR_CLOSED || code.load() == KV_ERR_NOT_OPEN) << code.load();
  // The next open connects again.
  EXPECT_EQ(kv_open_addr("127.0.0.1"), 0);
  EXPECT_EQ(kv_last_error(), KV_OK);
}

}  // namespace

namespace {

// A kv_close on another thread while kv_open waits in the start-up handshake (no instrument
// answers): the open ends at once with -1 and KV_ERR_CLOSED, nothing of it stays running,
// and a later open starts afresh.
TEST_F(SessionClose, CloseDuringTheOpenEndsItWithClosed) {
  KIVO_REQUIRE_NETNS();
  using OpenFn = int (*)(const char*);
  for (const OpenFn open : {OpenFn(&kv_open_addr), OpenFn([](const char*) { return kv_open(); })}) {
    std::atomic<int> result{0};
    std::atomic<int> code{KV_OK};
    std::atomic<bool> started{false};
    Clock::time_point ended;
    std::thread opener([&] {
      started = true;
      result = open("127.0.0.1");
      code = kv_last_error();
      ended = Clock::now();
    });
    while (!started.load() || kivo::CurrentSession() == nullptr) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // well inside the handshake's module wait
    const auto closed = Clock::now();
    kv_close();
    opener.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(code.load(), KV_ERR_CLOSED);
    EXPECT_LT(ended - closed, 500ms);
    EXPECT_EQ(kivo::CurrentSession(), nullptr);
  }
  Simulator::Options options;
  options.instrument.model.frontEnds = 2;
  options.timeScale = 0.05;
  sim_ = std::make_unique<Simulator>(options);
  ASSERT_TRUE(sim_->Start());
  EXPECT_EQ(kv_open(), 0);
}

}  // namespace
