// Operators' trial answers crossing on the link, against the simulator in a private network
// namespace: operators 130 and 131 (TCP connections of their own, or UDP addresses of their
// own). Every operator answers from the trial-descriptor address, so what tells their
// answers apart is where they come from. In each round the test asks 131 for its descriptor
// (answered 20 ms late) and at once reads 130's through kivolib (answered 70 ms late): 131's
// answer lands first, inside the first 50 ms of the exchange, and 130's after them. The
// exchange must answer 130's descriptor every time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "kivolib.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPacketReceiver.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;
namespace Oper = Network::OperNetwork;

constexpr auto kFirstDelay = 20ms;  // operator 131, the one not asked for
constexpr auto kAskedDelay = 70ms;  // operator 130
// Where an answer from another operator could be taken in place of the one asked for, if
// the exchange went by the trial address alone: between its reset and its look after the
// first 50 ms. The margins keep a round whose timing slipped on a loaded machine from
// counting as one that met it.
constexpr auto kWindowFrom = 5ms;
constexpr auto kWindowTo = 45ms;
constexpr auto kAskedAfter = 55ms;

// Which simulated operator a trial descriptor is (its file name base names it), or 0.
unsigned OperatorOf(const uint8_t* bytes, size_t n) {
  const std::string text(reinterpret_cast<const char*>(bytes), n);
  for (unsigned id : {130u, 131u})
    if (text.find("lorvel" + std::to_string(id)) != std::string::npos) return id;
  return 0;
}

// Notes when each trial descriptor answer arrives on the network thread, and whose it is.
class AnswerLog : public kivo::KivoPacketReceiver {
 public:
  struct Arrival {
    Clock::time_point at;
    unsigned op;
  };
  void ProcKivoPacket(const kivo::KivoPacket* p) override {
    if (!p->Valid() || p->processor() != kivo::kTrialDescriptorProcessor) return;
    const unsigned op = OperatorOf(p->Payload().data(), p->Payload().size());
    std::lock_guard<std::mutex> guard(lock_);
    arrivals_.push_back({Clock::now(), op});
  }
  std::vector<Arrival> Since(Clock::time_point t) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Arrival> out;
    for (const Arrival& a : arrivals_)
      if (a.at >= t) out.push_back(a);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Arrival> arrivals_;
};

struct Tally {
  int rounds = 0;
  int failed = 0;        // no answer at all
  int wrong = 0;         // another operator's descriptor taken
  int crossed = 0;       // rounds where 131's answer came first, inside the window
};

enum class Via { kTrial, kSendAndRecv };

struct Case {
  const char* name;
  bool tcp;
  Via via;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OperatorAnswers : public ::testing::TestWithParam<Case> {
 protected:
  void Start(bool tcp) {
    Simulator::Options o;
    o.instrument.model.frontEnds = 2;
    o.instrument.model.wireless = false;
    o.timeScale = 0.05;
    o.instrument.operatorDelay = 10min;  // no status moves on by itself
    o.instrument.answerDelays = {{130, kAskedDelay}, {131, kFirstDelay}};
    if (tcp) {
      o.udp = false;
      o.tcp = true;
      o.operatorAddresses = {"192.168.42.130", "192.168.42.131"};
    } else {
      o.instrument.operators = {130, 131};  // at 192.168.42.130 and .131, UDP
    }
    sim_ = std::make_unique<Simulator>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    Oper::SetPacketObserver(&log_);
    ASSERT_EQ(tcp ? kv_open_tcp() : kv_open(), 0);
    Oper::SetPacketObserver(nullptr);  // the running link keeps it
  }
  void TearDown() override {
    kv_close();
    if (sim_) sim_->Stop();
  }

  // 130's file name base through the case's path; empty when it did not answer.
  static std::string ReadAsked(Via via) {
    if (via == Via::kTrial) {
      char status[64] = {}, base[1024] = {};
      if (kv_trial(130, nullptr, nullptr, nullptr, nullptr, nullptr, status, sizeof status, base, sizeof base,
                   nullptr, nullptr, nullptr) != 0)
        return {};
      return base;
    }
    std::vector<uint8_t> d(KivoSendAndRecv::kTrialDescBytes);
    if (!KivoSendAndRecv(nullptr, nullptr, 2000).SendTrialDesc(d.data(), nullptr, 130)) return {};
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }

  AnswerLog log_;
  std::unique_ptr<Simulator> sim_;
};

TEST_P(OperatorAnswers, AnotherOperatorsEarlierAnswerIsNeverTaken) {
  KIVO_REQUIRE_NETNS();
  const Case c = GetParam();
  Start(c.tcp);
  // Both known and reachable first (on the TCP link, both connected).
  for (unsigned id : {130u, 131u}) {
    char base[1024] = {};
    ASSERT_EQ(kv_trial(id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, base, sizeof base, nullptr,
                       nullptr, nullptr),
              0)
        << id;
    ASSERT_EQ(OperatorOf(reinterpret_cast<const uint8_t*>(base), std::strlen(base)), id) << base;
  }
  std::this_thread::sleep_for(kAskedDelay * 2);  // the warm-up's late answers are in
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  ASSERT_NE(session, nullptr);

  constexpr int kRounds = 100;
  Tally t;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(session->Client().SendTrialDesc(nullptr, 131), 1);
    const std::string got = ReadAsked(c.via);
    ++t.rounds;
    const unsigned whose = OperatorOf(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    if (got.empty()) ++t.failed;
    if (!got.empty() && whose != 130) ++t.wrong;
    // Every answer of this round is in before the next begins.
    std::this_thread::sleep_until(t0 + kAskedDelay + 25ms);
    // Did the round cross as meant: 131's answer first, inside the window, 130's after it?
    const std::vector<AnswerLog::Arrival> seen = log_.Since(t0);
    if (seen.size() >= 2 && seen[0].op == 131 && seen[0].at - t0 >= kWindowFrom && seen[0].at - t0 <= kWindowTo &&
        seen[1].op == 130 && seen[1].at - t0 >= kAskedAfter)
      ++t.crossed;
  }
  std::printf("%s: %d rounds, %d crossed as meant, %d took another operator's answer, %d unanswered\n", c.name,
              t.rounds, t.crossed, t.wrong, t.failed);
  EXPECT_EQ(t.wrong, 0) << c.name;
  EXPECT_EQ(t.failed, 0) << c.name;
  // Most rounds must have crossed as meant, or the test showed nothing.
  EXPECT_GE(t.crossed, kRounds * 9 / 10) << c.name;
}

// The same operator asked twice: an answer to the earlier request, arriving after the
// exchange sent its own, is not the exchange's. Each round the test asks 130 first, then
// kv_trial writes a new file name base and reads the descriptor back: what it returns holds
// the new base, never the one an earlier answer carried.
class SameOperatorAnswers : public OperatorAnswers {};

TEST_P(SameOperatorAnswers, TheSameOperatorsEarlierAnswerIsNeverTaken) {
  KIVO_REQUIRE_NETNS();
  const Case c = GetParam();
  Start(c.tcp);
  char base[1024] = {};
  ASSERT_EQ(kv_trial(130, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, base, sizeof base, nullptr, nullptr,
                     nullptr),
            0);
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  constexpr int kRounds = 40;
  int wrong = 0, failed = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(session->Client().SendTrialDesc(nullptr, 130), 1);  // answered 70 ms late
    const std::string wanted = "C:\\data\\round" + std::to_string(i);
    base[0] = '\0';
    if (kv_trial(130, nullptr, wanted.c_str(), nullptr, nullptr, nullptr, nullptr, 0, base, sizeof base, nullptr,
                 nullptr, nullptr) != 0) {
      ++failed;
      continue;
    }
    if (wanted != base) ++wrong;
  }
  std::printf("%s: %d rounds, %d answered with an earlier descriptor, %d failed\n", c.name, kRounds, wrong, failed);
  EXPECT_EQ(wrong, 0) << c.name;
  EXPECT_EQ(failed, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Links, OperatorAnswers,
                         ::testing::Values(Case{"TcpTrial", true, Via::kTrial},
                                           Case{"TcpSendAndRecv", true, Via::kSendAndRecv},
                                           Case{"UdpTrial", false, Via::kTrial},
                                           Case{"UdpSendAndRecv", false, Via::kSendAndRecv}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Links, SameOperatorAnswers,
                         ::testing::Values(Case{"TcpTrial", true, Via::kTrial}, Case{"UdpTrial", false, Via::kTrial}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
