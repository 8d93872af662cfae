// Confirmed writes and operator queries against a cache that the test feeds, on a clock of
// the test's own: the waits' pauses advance it and deliver the instrument's answers when
// their time has come, so every check is counted exactly and nothing really sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connection/HostPoll.h"
#include "connection/KivoSendAndRecv.h"
#include "network/ConfigBuffer.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/KivoScalars.h"
#include "sim/InstrumentModel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivo::sim::InstrumentModel;

void Feed(KivoCache& cache, const Bytes& bytes) {
  const kivo::KivoPacket packet(bytes.data(), bytes.size());
  cache.ProcKivoPacket(&packet);
}

// A packet from an operator (processor `from`) addressed like a trial descriptor answer.
Bytes FromOperator(uint8_t from, const Bytes& payload) {
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WritePacket(out.data(), out.size(), from, 0, 0, 1, from, 0, kivo::kTrialDescriptorProperty,
                               kivo::ByteView(payload.data(), payload.size())));
  return out;
}

// Pauses advance `now`, up to the next answer due within them (filing an answer wakes the
// wait at once), and file the answers due by then.
class ScriptedWait : public KivoSendAndRecv {
 public:
  ScriptedWait(KivoClient* client, KivoCache* cache, unsigned timeout) : KivoSendAndRecv(client, cache, timeout) {}
  void At(unsigned ms, std::function<void()> answer) { script_.emplace_back(ms, std::move(answer)); }
  unsigned Now() const { return now_; }

 protected:
  void Pause(unsigned ms) const override {
    unsigned until = now_ + ms;
    for (const auto& [at, answer] : script_)
      if (answer && at > now_ && at < until) until = at;
    now_ = until;
    for (auto& [at, answer] : script_) {
      if (answer && at <= now_) {
        answer();  // takes the cache lock: a wait that slept holding it would never get here
        answer = nullptr;
      }
    }
  }
  double NowMs() const override { return now_; }

 private:
  mutable unsigned now_ = 0;
  mutable std::vector<std::pair<unsigned, std::function<void()>>> script_;
};

class ConfirmedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetNetwork(kUDPNetwork);
    for (const Bytes& p : model_.ConfigPackets(1)) Feed(cache_, p);
    ASSERT_TRUE(cache_.IsInit());
    enable_ = static_cast<unsigned>(model_.NamedProperty(0, "Stim Enable"));
    lfp_ = static_cast<unsigned>(model_.FilterSelection(kProcessing, "LFP Filter"));
  }

  // The instrument reporting a property with `payload`, a tick after its report before (the
  // same bytes in the same tick would be a copy, which the cache does not file).
  std::function<void()> Report(unsigned module, unsigned id, Bytes payload) {
    return [this, module, id, payload] {
      Feed(cache_, kivo::BuildPropertyReport(static_cast<uint8_t>(module), static_cast<uint16_t>(id), ++stamp_,
                                             kivo::ByteView(payload.data(), payload.size())));
    };
  }
  Bytes Stored(unsigned module, unsigned id) {
    const CachedProperty p = cache_.CopyKivoProperty(module, id);
    return Bytes(p.data(), p.data() + p.size());
  }
  Bytes Box(uint16_t selection) {
    return *kivo::KivoComboBox::WithSelection(kivo::ByteView(Stored(kProcessing, lfp_).data(), kivo::KivoComboBox::kLength),
                                              selection);
  }

  uint32_t stamp_ = 1;  // the newest report's time
  static constexpr unsigned kProcessing = 2;
  InstrumentModel model_{[] {
    InstrumentModel::Options o;
    o.frontEnds = 1;
    return o;
  }()};
  KivoCache cache_;
  KivoClient client_;
  unsigned enable_ = 0;
  unsigned lfp_ = 0;
};

TEST_F(ConfirmedWrites, ChecksAtOnceOnEveryFilingAndEvery50MsUntilTheTimeOut) {
  const Bytes on = kivo::KivoBool::Build(true);
  struct Case {
    unsigned timeout;
    int echoAt;  // -1: never
    bool confirmed;
    unsigned checks;
    unsigned slept;
  };
  const Case cases[] = {
      {1000, 120, true, 4, 120},  // checks at 0, 50, 100, then at 120 when the echo is filed
      {1000, 50, true, 2, 50},
      {1000, -1, false, 20, 1000},  // checks at 0 .. 950, failure after 1000
      {0, 0, false, 0, 0},          // no check at all
      {30, -1, false, 1, 30},
      {1000, 1000, false, 20, 1000},  // an echo later than the time-out is not waited for
  };
  for (const Case& c : cases) {
    ScriptedWait wait(&client_, &cache_, c.timeout);
    if (c.echoAt >= 0) wait.At(static_cast<unsigned>(c.echoAt), Report(0, enable_, on));
    const uint64_t before = client_.Ring().Committed();
    EXPECT_EQ(wait.SendBool(0, enable_, true), c.confirmed) << c.timeout << " " << c.echoAt;
    EXPECT_EQ(wait.LastChecks(), c.checks) << c.timeout << " " << c.echoAt;
    EXPECT_EQ(wait.Now(), c.slept) << c.timeout << " " << c.echoAt;
    // The write went out in any case: 01 03 00 00 01 00 00 00 to (0, enable).
    EXPECT_EQ(client_.Ring().Committed() - before, 20u);
    Report(0, enable_, on)();
  }
}

TEST_F(ConfirmedWrites, TheAnswerDecides) {
  // Written true, reported false: confirmed, but refused.
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(100, Report(0, enable_, kivo::KivoBool::Build(false)));
    EXPECT_FALSE(wait.SendBool(0, enable_, true));
    EXPECT_EQ(wait.LastChecks(), 3u);
  }
  // Selection 3 answered with 2: false, and the caller's buffer holds the answer.
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(50, Report(kProcessing, lfp_, Box(2)));
    Bytes box = Box(3);
    EXPECT_FALSE(wait.SendComboBox(box, kProcessing, lfp_));
    EXPECT_EQ(kivo::KivoComboBox(kivo::ByteView(box.data(), box.size())).selection(), 2);
  }
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(50, Report(kProcessing, lfp_, Box(1)));
    Bytes box = Box(1);
    EXPECT_TRUE(wait.SendComboBox(box, kProcessing, lfp_));
  }
  // While no answer came, and after the time-out, the cache's copy is the value last
  // reported.
  {
    const Bytes before = Stored(0, enable_);
    ScriptedWait wait(&client_, &cache_, 100);
    EXPECT_FALSE(wait.SendBool(0, enable_, before[4] == 0));
    EXPECT_EQ(Stored(0, enable_), before);
  }
  // A property the cache does not hold: nothing comes back.
  {
    ScriptedWait wait(&client_, &cache_, 200);
    Bytes payload = kivo::KivoBool::Build(true);
    EXPECT_FALSE(wait.SendKivoProperty(payload, 0, 60000));
    EXPECT_EQ(wait.LastChecks(), 4u);
  }
}

TEST_F(ConfirmedWrites, AnswerCopiedOnlyAsFarAsTheCallersBuffer) {
  ScriptedWait wait(&client_, &cache_, 1000);
  Bytes full = Box(1);
  full[20] = 0x77;
  wait.At(50, Report(kProcessing, lfp_, full));
  Bytes box = Box(1);
  box.resize(12);  // shorter than the stored 140 bytes: only 12 go out and come back
  const uint64_t before = client_.Ring().Committed();
  EXPECT_TRUE(wait.SendComboBox(box, kProcessing, lfp_));
  EXPECT_EQ(box.size(), 12u);
  EXPECT_EQ(client_.Ring().Committed() - before, 24u);
}

TEST_F(ConfirmedWrites, OperatorQueriesOnTheInstrumentLink) {
  const Bytes announce = {1, kivo::TypeByte(kivo::KivoTypeId::KivoOperatorDescriptor), 0, 0};
  // None known: the top-operator wait asks for everything once, after its first check.
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    const uint64_t before = client_.Ring().Committed();
    EXPECT_EQ(wait.GetTopOperator(), 0u);
    EXPECT_EQ(wait.LastChecks(), 20u);
    const Bytes expected = {3, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};
    ASSERT_EQ(client_.Ring().Committed() - before, 12u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), client_.Ring().Data() + before));
  }
  // Operator number 0 and none known: after the top-operator wait the client refuses.
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    Bytes out(KivoSendAndRecv::kTrialDescBytes, 0xEE);
    EXPECT_FALSE(wait.SendTrialDesc(out.data(), nullptr, 0));
    EXPECT_EQ(wait.Now(), 1000u);
    EXPECT_EQ(out[0], 0xEE);
  }
  // An operator announcing itself at 60 ms is found as soon as it is filed (checks at 0, 50, 60).
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(60, [&] { Feed(cache_, FromOperator(131, announce)); });
    EXPECT_TRUE(wait.QueryOperator(131));
    EXPECT_EQ(wait.LastChecks(), 3u);
    EXPECT_EQ(wait.GetTopOperator(), 131u);
    EXPECT_EQ(wait.LastChecks(), 1u);
  }
  // The instrument link has no operator connections to list, whatever the cache knows.
  unsigned ids[8] = {};
  EXPECT_EQ(KivoSendAndRecv(&client_, &cache_, 1000).GetOperators(ids, 8), 0u);
}

TEST_F(ConfirmedWrites, TrialDescriptorReadThenWrite) {
  Feed(cache_, FromOperator(130, {1, kivo::TypeByte(kivo::KivoTypeId::KivoOperatorDescriptor), 0, 0}));
  kivo::KivoRecordingTrialDescriptor::Fields f;
  f.fileNameBase = "session";
  f.status = 1;
  const Bytes current = kivo::KivoRecordingTrialDescriptor::Build(f);
  // The answer comes from the trial descriptor address, not from the operator's own.
  Bytes out(KivoSendAndRecv::kTrialDescBytes);
  {
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(100, [&] { Feed(cache_, FromOperator(150, current)); });
    const uint64_t before = client_.Ring().Committed();
    EXPECT_TRUE(wait.SendTrialDesc(out.data(), nullptr, 0));
    EXPECT_EQ(out, current);
    const Bytes request = {3, 0, 0, 0, 1, 0, 0, 0, 150, 0, 0xFF, 0x7F};
    EXPECT_TRUE(std::equal(request.begin(), request.end(), client_.Ring().Data() + before));
  }
  // A stale answer from before the request does not count: the store is reset first.
  {
    const Bytes applied = *kivo::KivoRecordingTrialDescriptor::WithStatus(kivo::ByteView(out.data(), out.size()), 2);
    auto edited = kivo::KivoRecordingTrialDescriptor::WithStatus(kivo::ByteView(out.data(), out.size()), 5);
    out = *edited;
    ScriptedWait wait(&client_, &cache_, 1000);
    wait.At(150, [&] { Feed(cache_, FromOperator(150, applied)); });
    EXPECT_TRUE(wait.SendTrialDesc(out.data(), out.data(), 130));
    EXPECT_EQ(wait.LastChecks(), 3u);  // at 50 (the first look waits out a pause), 100 and 150
    EXPECT_EQ(out, applied);
  }
  // Nobody answers: false at the time-out.
  ScriptedWait silent(&client_, &cache_, 300);
  EXPECT_FALSE(silent.SendTrialDesc(out.data(), nullptr, 130));
  EXPECT_EQ(silent.LastChecks(), 5u);
}

// The host interrupts the command at its k-th call into the host: every wait calls it at each
// check that misses (interval 0 here, where time is the test's), and ends right there with its
// failure, having paused only between the checks before. The request went out all the same.
TEST_F(ConfirmedWrites, HostInterruptEndsEveryWaitAtTheCheckThatSeesIt) {
  struct HostInterrupt {};  // no std::exception, like a host's own
  const std::vector<std::pair<const char*, std::function<bool(ScriptedWait&)>>> waits = {
      {"SendBool", [&](ScriptedWait& w) { return w.SendBool(0, enable_, true); }},
      {"SendComboBox", [&](ScriptedWait& w) {
         Bytes box = Box(1);
         return w.SendComboBox(box, kProcessing, lfp_);
       }},
      {"QueryOperator", [](ScriptedWait& w) { return w.QueryOperator(140); }},
      {"GetTopOperator", [](ScriptedWait& w) { return w.GetTopOperator() != 0; }},  // none known yet
      {"SendTrialDesc", [&](ScriptedWait& w) {
         Feed(cache_, FromOperator(130, {1, kivo::TypeByte(kivo::KivoTypeId::KivoOperatorDescriptor), 0, 0}));
         Bytes out(KivoSendAndRecv::kTrialDescBytes);
         return w.SendTrialDesc(out.data(), nullptr, 130);
       }},
  };
  for (const auto& [name, wait] : waits) {
    for (const unsigned k : {1u, 3u}) {
      SCOPED_TRACE(std::string(name) + ", interrupted at call " + std::to_string(k));
      unsigned calls = 0;
      kivo::HostPoll host(
          [&] {
            if (++calls == k) throw HostInterrupt{};
          },
          std::chrono::milliseconds(0));
      ScriptedWait w(&client_, &cache_, 1000);
      const uint64_t before = client_.Ring().Committed();
      EXPECT_FALSE(wait(w));
      EXPECT_GT(client_.Ring().Committed(), before);
      EXPECT_TRUE(w.Interrupted());
      EXPECT_EQ(w.LastChecks(), k);
      // The trial descriptor exchange pauses once before its first look.
      const unsigned settle = std::string(name) == "SendTrialDesc" ? 50 : 0;
      EXPECT_EQ(w.Now(), settle + 50 * (k - 1));
      EXPECT_EQ(calls, k);
      const std::exception_ptr kept = host.Take();
      ASSERT_NE(kept, nullptr);
      EXPECT_THROW(std::rethrow_exception(kept), HostInterrupt);
    }
  }
  // Without a host poll the same wait runs to its time-out.
  ScriptedWait plain(&client_, &cache_, 1000);
  EXPECT_FALSE(plain.SendBool(0, enable_, true));
  EXPECT_FALSE(plain.Interrupted());
  EXPECT_EQ(plain.LastChecks(), 20u);
}

TEST_F(ConfirmedWrites, WithoutAConnectionEverythingFailsAtOnce) {
  // No connection is open: the defaults are null.
  KivoSendAndRecv none(nullptr, nullptr, 1000);
  Bytes payload = kivo::KivoBool::Build(true);
  EXPECT_FALSE(none.SendKivoProperty(payload, 0, 1));
  EXPECT_FALSE(none.SendBool(0, 1, true));
  EXPECT_FALSE(none.QueryOperator(130));
  EXPECT_EQ(none.GetTopOperator(), 0u);
  EXPECT_FALSE(none.SendTrialDesc(payload.data(), nullptr, 130));
  EXPECT_EQ(none.LastChecks(), 0u);
}

}  // namespace
