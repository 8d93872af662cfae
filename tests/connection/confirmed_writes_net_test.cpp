// Confirmed writes, operator queries and timed events end to end, against the simulated
// instrument in a private network namespace: the echo of a write comes back through the
// link into the cache, late or with another value than the one written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "client/KivoEvent.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "connection/WriteWindow.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/KivoScalars.h"
#include "sim/Simulator.h"

namespace {

namespace Oper = Network::OperNetwork;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using kivo::sim::Simulator;

constexpr uint8_t kProcessing = 2;  // processing module of the first front end

class ConfirmedWritesOnTheLink : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds writeDelay, std::vector<uint8_t> operators = {}) {
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    options.instrument.writeDelay = writeDelay;
    options.instrument.operators = std::move(operators);
    // An operator reports the outcome of a requested status (recording after "start
    // requested") this long after the answer to the write: never before a test has read
    // that answer, however late a loaded machine lets it look.
    options.instrument.operatorDelay = std::chrono::minutes(1);
    options.timeScale = 0.05;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ASSERT_TRUE(Oper::StartUDPOper(""));
    ASSERT_TRUE(Oper::InitKivoCache());
    sim_->WithInstrument([this](kivo::sim::Instrument& instrument) {
      enable_ = static_cast<unsigned>(instrument.Model().NamedProperty(0, "Stim Enable"));
      lfp_ = static_cast<unsigned>(instrument.Model().FilterSelection(kProcessing, "LFP Filter"));
    });
  }
  void TearDown() override {
    Oper::NetworkShutdown();
    if (sim_) sim_->Stop();
  }

  // The instrument keeps `payload` for (module, id) and stops applying writes; `after` a
  // while the property is asked for, so the instrument reports the value it kept.
  std::thread ReportKeptValue(unsigned module, unsigned id, const Bytes& payload, std::chrono::milliseconds after) {
    sim_->WithInstrument([&](kivo::sim::Instrument& instrument) { instrument.Model().SetProperty(module, id, payload); });
    sim_->SetAnswerWrites(false);
    return std::thread([module, id, after, session = kivo::CurrentSession()] {
      std::this_thread::sleep_for(after);
      session->Client().RequestProperty(kivo::kInstrumentProcessor, module, id);
    });
  }

  Bytes StoredSelectionBox(uint16_t selection) {
    const auto lock = kivo::CurrentSession()->Cache().GetLock();
    const kivo::ByteView p = kivo::CurrentSession()->Cache().GetModuleDataLocked(lock, kProcessing)->GetKivoProperty(static_cast<int>(lfp_));
    return *kivo::KivoComboBox::WithSelection(p, selection);
  }

  // Writes the instrument recorded to (module, id), waiting up to two seconds for `count`.
  size_t WritesTo(unsigned module, unsigned id, size_t count = 1) {
    size_t n = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    do {
      n = 0;
      sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
        for (const auto& w : instrument.Writes()) n += w.module == module && w.property == id ? 1 : 0;
      });
      if (n >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return n;
  }

  std::unique_ptr<Simulator> sim_;
  unsigned enable_ = 0;
  unsigned lfp_ = 0;
};

TEST_F(ConfirmedWritesOnTheLink, AnEchoAfter120MsIsTakenWhenItIsFiled) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(120));
  KivoSendAndRecv confirmed;
  const auto start = Clock::now();
  EXPECT_TRUE(confirmed.SendBool(0, enable_, true));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(120));
  // Checks at 0, 50 and 100 miss it; the filing of the echo wakes the next one (other
  // configuration filed meanwhile may add a check). The exact count is shown with a
  // scripted clock in the plain tests.
  EXPECT_GE(confirmed.LastChecks(), 4u);
  EXPECT_LE(confirmed.LastChecks(), 5u);
  EXPECT_TRUE(confirmed.SendBool(0, enable_, false));
}

TEST_F(ConfirmedWritesOnTheLink, WithoutAnEchoTheWriteFailsAtItsTimeOut) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  sim_->SetAnswerWrites(false);
  KivoSendAndRecv confirmed;
  const auto start = Clock::now();
  EXPECT_FALSE(confirmed.SendBool(0, enable_, true));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(confirmed.Closed());
}

// A window of writes: 32 echoes 120 ms late are awaited together, not one after the other;
// without echoes the window fails at the first write's time-out.
TEST_F(ConfirmedWritesOnTheLink, AWindowAwaitsLateEchoesTogetherAndFailsAtTheTimeOut) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(120));
  int module = -1, first = -1, count = 0;
  ASSERT_GE(kivo::CurrentSession()->Cache().GetSignalEnableProp(0, "raw", &module, &first, &count), 0);
  ASSERT_EQ(count, 32);
  {
    WriteWindow window;
    const auto start = Clock::now();
    for (int j = 0; j < count; ++j)
      ASSERT_TRUE(window.SendBool(static_cast<unsigned>(module), static_cast<unsigned>(first + j), true)) << j;
    EXPECT_TRUE(window.Finish());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(120));
    EXPECT_LT(took, std::chrono::milliseconds(32 * 120 / 2));
  }
  sim_->SetAnswerWrites(false);
  {
    WriteWindow window;
    const auto start = Clock::now();
    bool sent = true;
    for (int j = 0; j < count && sent; ++j) sent = window.SendBool(static_cast<unsigned>(module), static_cast<unsigned>(first + j), true);
    EXPECT_FALSE(sent && window.Finish());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(window.FailedProperty(), static_cast<unsigned>(first));
  }
}

// A close on another thread ends the wait at once; the session is freed when the write has
// let go of it.
TEST_F(ConfirmedWritesOnTheLink, ACloseEndsTheWaitAtOnce) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  sim_->SetAnswerWrites(false);
  std::weak_ptr<kivo::Session> session = kivo::CurrentSession();
  bool result = true;
  bool closed = false;
  Clock::duration took{};
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    KivoSendAndRecv confirmed(nullptr, nullptr, 60 * 1000);
    entered = true;
    const auto start = Clock::now();
    result = confirmed.SendBool(0, enable_, true);
    took = Clock::now() - start;
    closed = confirmed.Closed();
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Oper::NetworkShutdown();
  writer.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(closed);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(session.expired());
  // A write on a closed session fails at once, sending nothing.
  EXPECT_FALSE(KivoSendAndRecv().SendBool(0, enable_, true));
}

TEST_F(ConfirmedWritesOnTheLink, AnswersThatRefuseTheValue) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  {
    std::thread report = ReportKeptValue(0, enable_, kivo::KivoBool::Build(false), std::chrono::milliseconds(100));
    EXPECT_FALSE(KivoSendAndRecv().SendBool(0, enable_, true));
    report.join();
  }
  {
    std::thread report = ReportKeptValue(kProcessing, lfp_, StoredSelectionBox(2), std::chrono::milliseconds(100));
    Bytes box = StoredSelectionBox(3);
    EXPECT_FALSE(KivoSendAndRecv().SendComboBox(box, kProcessing, lfp_));
    EXPECT_EQ(kivo::KivoComboBox(kivo::ByteView(box.data(), box.size())).selection(), 2);
    report.join();
  }
}

TEST_F(ConfirmedWritesOnTheLink, TimeOutZeroSendsAndFailsAtOnce) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  KivoSendAndRecv immediate(nullptr, nullptr, 0);
  EXPECT_FALSE(immediate.SendBool(0, enable_, true));
  EXPECT_EQ(immediate.LastChecks(), 0u);
  EXPECT_EQ(WritesTo(0, enable_), 1u);
}

TEST_F(ConfirmedWritesOnTheLink, OperatorQueriesOnTheInstrumentLink) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0), {130});
  ASSERT_TRUE(kivo::CurrentSession()->Cache().IsOperator(130));
  unsigned ids[8];
  EXPECT_EQ(KivoSendAndRecv().GetOperators(ids, 8), 0u);  // no operator connections on UDP
  EXPECT_TRUE(KivoSendAndRecv().QueryOperator(130));
  EXPECT_EQ(KivoSendAndRecv().GetTopOperator(), 130u);

  // Read, edit, write back: the operator applies the start request and reports it.
  Bytes trial(KivoSendAndRecv::kTrialDescBytes);
  ASSERT_TRUE(KivoSendAndRecv().SendTrialDesc(trial.data(), nullptr, 0));
  const kivo::KivoRecordingTrialDescriptor current(kivo::ByteView(trial.data(), trial.size()));
  ASSERT_EQ(current.status(), kivo::kRecordingStopped);
  trial = *kivo::KivoRecordingTrialDescriptor::WithStartRequest(kivo::ByteView(trial.data(), trial.size()));
  EXPECT_TRUE(KivoSendAndRecv().SendTrialDesc(trial.data(), trial.data(), 130));
  EXPECT_EQ(kivo::KivoRecordingTrialDescriptor(kivo::ByteView(trial.data(), trial.size())).status(),
            kivo::kRecordingStartRequested);
}

TEST_F(ConfirmedWritesOnTheLink, TrialDescriptorWithNoOperatorKnown) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  Bytes trial(KivoSendAndRecv::kTrialDescBytes, 0xEE);
  const auto start = Clock::now();
  EXPECT_FALSE(KivoSendAndRecv().SendTrialDesc(trial.data(), nullptr, 0));
  // The top-operator wait ran out (20 pauses of 50 ms), then the client refused operator 0.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(trial[0], 0xEE);
}

TEST_F(ConfirmedWritesOnTheLink, TimedEventsOnTheLink) {
  KIVO_REQUIRE_NETNS();
  Start(std::chrono::milliseconds(0));
  unsigned stimModule = 0, stimProperty = 0;
  ASSERT_EQ(kivo::CurrentSession()->Client().GetStimAddrByElec(&stimModule, &stimProperty, 0), 0);
  // Delay 0: clears, then writes, at once.
  auto event = std::make_unique<StimEnableEvent>(0, &kivo::CurrentSession()->Client(), 0, static_cast<int>(enable_), false);
  event->AddClearElecList({0});
  StartStimEnableEvent(std::move(event));
  ASSERT_EQ(WritesTo(0, enable_), 1u);
  sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
    const auto& writes = instrument.Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2].module, stimModule);
    EXPECT_EQ(writes[writes.size() - 2].property, stimProperty);
    EXPECT_EQ(writes.back().property, enable_);
  });
  // Closing with an event asleep returns at once: its write goes out before the link stops,
  // and nothing is left to act later.
  auto asleep = std::make_unique<StimEnableEvent>(10 * 60 * 1000, &kivo::CurrentSession()->Client(), 0, static_cast<int>(enable_), false);
  asleep->AddClearElecList({0});
  StartStimEnableEvent(std::move(asleep));
  const auto closing = Clock::now();
  Oper::NetworkShutdown();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(5));
  EXPECT_EQ(gStimEnableEvent, nullptr);
  ASSERT_EQ(WritesTo(0, enable_, 2), 2u);
  sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
    const auto& writes = instrument.Writes();
    EXPECT_EQ(writes[writes.size() - 2].property, stimProperty);
    EXPECT_EQ(writes.back().property, enable_);
    EXPECT_EQ(writes.back().payload.at(4), 0);
  });
}

// A TCP listener on an operator's port that says nothing: an operator the cache has never
// heard of.
class SilentOperator {
 public:
  explicit SilentOperator(const char* address) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(2047);
    inet_pton(AF_INET, address, &local.sin_addr);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(fd_, 4) == 0;
  }
  ~SilentOperator() { close(fd_); }
  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// On the TCP link operators are connections of their own: added by number, listed from the
// link, asked and written through their connection; the answer still lands at the trial
// descriptor address.
TEST(ConfirmedOperatorExchangeOverTCP, AddListReadAndWrite) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.instrument.model.frontEnds = 2;
  options.timeScale = 0.05;
  options.udp = false;
  options.tcp = true;
  options.operatorAddresses = {"192.168.42.130"};
  options.instrument.operatorDelay = std::chrono::minutes(1);  // as in ConfirmedWritesOnTheLink
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  const SilentOperator unannounced("192.168.42.132");
  ASSERT_TRUE(unannounced.Listening());
  ASSERT_TRUE(Oper::StartTCPOper(""));
  ASSERT_TRUE(Oper::InitKivoCache());

  KivoSendAndRecv confirmed;
  unsigned ids[8] = {};
  EXPECT_EQ(confirmed.GetOperators(ids, 8), 0u);
  EXPECT_EQ(confirmed.GetTopOperator(), 0u);  // none connected: no waiting on this link
  EXPECT_EQ(confirmed.LastChecks(), 0u);
  EXPECT_FALSE(confirmed.AddOperator(131));  // nobody listens there
  EXPECT_TRUE(confirmed.AddOperator(130));
  // Not among the operators the cache knows: connected after the first check, and found.
  ASSERT_FALSE(kivo::CurrentSession()->Cache().IsOperator(132));
  EXPECT_TRUE(confirmed.QueryOperator(132));
  EXPECT_EQ(confirmed.LastChecks(), 1u);
  ASSERT_EQ(confirmed.GetOperators(ids, 8), 2u);
  EXPECT_EQ(ids[0], 130u);
  EXPECT_EQ(ids[1], 132u);
  EXPECT_EQ(confirmed.GetOperators(ids, 1), 1u);
  EXPECT_EQ(confirmed.GetTopOperator(), 130u);

  Bytes trial(KivoSendAndRecv::kTrialDescBytes);
  // A connected operator that does not answer: false at the time-out. (Any operator's answer
  // lands at the same address, so this one is asked while operator 130 has nothing to say.)
  EXPECT_FALSE(KivoSendAndRecv(nullptr, nullptr, 200).SendTrialDesc(trial.data(), nullptr, 132));
  ASSERT_TRUE(confirmed.SendTrialDesc(trial.data(), nullptr, 0));
  ASSERT_EQ(kivo::KivoRecordingTrialDescriptor(kivo::ByteView(trial.data(), trial.size())).status(),
            kivo::kRecordingStopped);
  trial = *kivo::KivoRecordingTrialDescriptor::WithStartRequest(kivo::ByteView(trial.data(), trial.size()));
  EXPECT_TRUE(confirmed.SendTrialDesc(trial.data(), trial.data(), 130));
  EXPECT_EQ(kivo::KivoRecordingTrialDescriptor(kivo::ByteView(trial.data(), trial.size())).status(),
            kivo::kRecordingStartRequested);
  // An operator that is not connected is refused by the client at once.
  EXPECT_FALSE(confirmed.SendTrialDesc(trial.data(), nullptr, 140));
  EXPECT_EQ(confirmed.LastChecks(), 0u);

  // A request for everything through every operator connection: operator 130 answers with
  // its descriptor again.
  kivo::CurrentSession()->Cache().ResetTrialDescriptor(kivo::kTrialDescriptorProcessor);
  kivo::CurrentSession()->Client().RequestAll();
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (kivo::CurrentSession()->Cache().GetTrialDescriptor(kivo::kTrialDescriptorProcessor).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetTrialDescriptor(kivo::kTrialDescriptorProcessor).size(), KivoCache::kTrialDescriptorBytes);
  Oper::NetworkShutdown();
  sim.Stop();
}

}  // namespace
