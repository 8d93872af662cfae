// 'impedance' and 'transceiver' through the test host on a connection without a link: the
// packets the exchanges leave in the configuration ring, byte for byte, what the commands
// make of the answers an instrument thread files into the cache, and what a wait that gets
// no answer leaves in the cache.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "cache/ModuleData.h"
#include "connection/HostPoll.h"
#include "kivolib.h"
#include "kivolib/Commands.h"
#include "kivolib/ShownWaits.h"
#include "network/ConfigBuffer.h"
#include "protocol/KivoArrays.h"
#include "protocol/TransceiverCommandProperty.h"

using namespace mexhost;
using namespace mextest;

namespace {

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

class ExchangeCommands : public LinklessConnection {
 protected:
  static constexpr unsigned kWireless = 35;  // the model's link-32 front end, location 0

  void SetUp() override {
    LinklessConnection::SetUp();
    mark_ = kivo::CurrentSession()->Ring().Committed();
  }
  void TearDown() override {
    stop_ = true;
    if (instrument_.joinable()) instrument_.join();
    LinklessConnection::TearDown();
  }

  int Id(unsigned module, ModuleData::NamedProperty which) {
    const KivoCache::Lock held = Cache().GetLock();
    const ModuleData* md = Cache().GetModuleDataLocked(held, module);
    return md != nullptr ? md->NamedId(which) : -1;
  }
  Bytes Stored(unsigned module, int id) {
    const CachedProperty p = Cache().CopyKivoProperty(module, static_cast<unsigned>(id));
    return Bytes(p.data(), p.data() + p.size());
  }
  // The instrument reporting (module, id) with `payload`, each report a tick after the one
  // before (the same bytes in the same tick would be a copy, which the cache does not file).
  void Report(unsigned module, int id, const Bytes& payload) {
    Feed(Cache(), kivo::BuildPropertyReport(static_cast<uint8_t>(module), static_cast<uint16_t>(id), ++stamp_,
                                            kivo::ByteView(payload.data(), payload.size())));
  }
  std::atomic<uint32_t> stamp_{2000};
  // From now on the instrument keeps reporting these properties, every 5 ms.
  void Answer(unsigned module, std::vector<std::pair<int, Bytes>> reports) {
    instrument_ = std::thread([this, module, reports] {
      while (!stop_) {
        for (const auto& r : reports) Report(module, r.first, r.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The packets published since the test began, whole.
  std::vector<Bytes> Sent() {
    const uint64_t to = kivo::CurrentSession()->Ring().Committed();
    const uint64_t cap = kivo::CurrentSession()->Ring().Capacity();
    Bytes all;
    for (uint64_t i = mark_; i < to; ++i) all.push_back(kivo::CurrentSession()->Ring().Data()[i % cap]);
    std::vector<Bytes> out;
    for (size_t at = 0; at < all.size() && all[at] > 0 && at + all[at] * 4u <= all.size(); at += all[at] * 4u)
      out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + all[at] * 4u));
    return out;
  }
  // A packet to the instrument processor: header, then the property header 1, type, 0.
  static Bytes Request(size_t bytes, unsigned module, int id, uint8_t type) {
    Bytes b(bytes, 0);
    b[0] = static_cast<uint8_t>(bytes / 4);
    b[8] = 1;
    b[9] = static_cast<uint8_t>(module);
    Put16(b, 10, static_cast<uint16_t>(id));
    b[12] = 1;
    b[13] = type;
    return b;
  }

  uint64_t mark_ = 0;
  std::thread instrument_;
  std::atomic<bool> stop_{false};
};

TEST_F(ExchangeCommands, ImpedanceSetUpCycleAndTheFirstValueOfEachPair) {
  const unsigned module = static_cast<unsigned>(Cache().GetHWModule(32));
  const int control = Id(module, ModuleData::kImpedanceControl);
  const int meas = Id(module, ModuleData::kImpedanceMeasurements);
  const int cycle = Id(module, ModuleData::kImpedanceCycle);
  // Frequency in use 1000 is the second of the list; current in use 30 is not in its list.
  Report(module, Id(module, ModuleData::kImpedanceFreqList), kivo::KivoWordArray::Build({250, 1000, 4000}, {1000, 0, 0, 0}));
  Report(module, Id(module, ModuleData::kImpedanceCurrentList), kivo::KivoWordArray::Build({10, 20, 50}, {30, 0, 0, 0}));
  const std::array<uint16_t, 4> fields = {0x1111, 0x2222, 0x3333, 0};
  Report(module, control, kivo::KivoWordArray::Build(std::vector<uint16_t>{}, fields));
  Answer(module, {{control, kivo::KivoWordArray::Build(std::vector<uint16_t>(12, 1), fields)},
                  {meas, kivo::KivoFloatArray::Build({FromBits(0x7F7F0001u), -1, 1234.5f, -2, FromBits(0x7F7F0002u), -3})}});

  testing::internal::CaptureStderr();
  const Result r = Call(1, Text("impedance"), Row({33, 34, 40}));
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.raised) << r.error;
  const std::vector<double> values = Values(r.Out(0));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(values[1], 1234.5);
  EXPECT_TRUE(std::isnan(values[2]));
  EXPECT_EQ(diagnostics, "kv_imp: impedance overflow 32\nkv_imp: impedance underflow 39\n");

  // The set-up (28 + 8n bytes), then the cycle.
  Bytes setUp = Request(52, module, control, 24);
  Put16(setUp, 16, 12);
  Put16(setUp, 18, 12);
  Put16(setUp, 20, 0x1111);
  Put16(setUp, 22, 0x2222);
  Put16(setUp, 24, 0x3333);
  const uint16_t channels[3] = {0, 1, 7};
  for (size_t i = 0; i < 3; ++i) {
    Put16(setUp, 28 + 8 * i, channels[i]);
    Put16(setUp, 30 + 8 * i, 1);  // frequency index
    Put16(setUp, 32 + 8 * i, 0);  // current index
    Put16(setUp, 34 + 8 * i, 300);
  }
  Bytes start = Request(20, module, cycle, 3);  // a property write: time 1
  start[4] = 1;
  start[16] = 1;
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], setUp);
  EXPECT_EQ(sent[1], start);
}

TEST_F(ExchangeCommands, ImpedanceRefusals) {
  const unsigned unknown = 600, twoModules[2] = {0, 40};
  float values[2] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kv_imp(values, &unknown, 1), -1);
  EXPECT_EQ(kv_imp(values, twoModules, 2), -1);
  EXPECT_EQ(kv_imp(nullptr, twoModules, 1), -1);
  EXPECT_EQ(kv_imp(values, twoModules, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kv_imp: Unable to find module for channel 600.\nkv_imp: All channels must belong to same module.\n");
  // Through the command: kivolib's account of the failure is the error, with its kind.
  testing::internal::CaptureStderr();
  const Result r = Call(1, Text("impedance"), Row({1, 40}));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.error, "kv_imp: All channels must belong to same module.");
  EXPECT_EQ(r.errorId, "kivomex:badArgument");
  EXPECT_EQ(r.Out(0), nullptr);
  EXPECT_TRUE(Sent().empty());
}

// No echo: the set-up wait gives up after 100 waits of 50 ms. Only the count was reset: the
// words the next set-up copies are still those the instrument last reported.
TEST_F(ExchangeCommands, ImpedanceSetUpWithoutEchoKeepsTheReportedControlWords) {
  const unsigned module = static_cast<unsigned>(Cache().GetHWModule(0));
  const int control = Id(module, ModuleData::kImpedanceControl);
  Report(module, control, kivo::KivoWordArray::Build(std::vector<uint16_t>{9, 9}, {0x1111, 0x2222, 0x3333, 0}));
  Bytes expected = Stored(module, control);
  Put16(expected, 6, 0);

  testing::internal::CaptureStderr();
  const Result r = Call(1, Text("impedance"), Double(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kv_imp: unable to set impedance control. (Time out)\n");
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.error, "kv_imp: unable to set impedance control. (Time out)");
  EXPECT_EQ(r.errorId, "kivomex:timeout");
  EXPECT_EQ(r.Out(0), nullptr);
  EXPECT_EQ(Stored(module, control), expected);
  EXPECT_EQ(Sent().size(), 1u);  // the set-up, no cycle
}

TEST_F(ExchangeCommands, TransceiverStatusAndCommandPackets) {
  const int status = Id(kWireless, ModuleData::kImplantStatus);
  const int command = Id(kWireless, ModuleData::kTransceiverCommand);
  std::vector<uint16_t> words(32);
  for (uint16_t k = 0; k < 32; ++k) words[k] = static_cast<uint16_t>(0x100 + k);
  Report(kWireless, status, kivo::KivoWordArray::Build(std::vector<uint16_t>{}, {7, 8, 9, 0}));
  const uint16_t acknowledged[32] = {};
  Answer(kWireless, {{status, kivo::KivoWordArray::Build(words, {7, 8, 9, 0})},
                     {command, kivo::TransceiverCommandProperty::Build(5, acknowledged, 32)}});

  Result r = Call(1, Text("transceiver"), Text("status"), Double(1));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(ClassName(r.Out(0)), "uint16");
  EXPECT_EQ(Rows(r.Out(0)), 32u);
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>(words.begin(), words.end()));

  r = Call(1, Text("transceiver"), Text("command"), Double(1), Double(5), Numeric(mxUINT16_CLASS, {1, 2}));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});

  Bytes statusRequest = Request(92, kWireless, status, 24);
  Put16(statusRequest, 16, 32);
  Put16(statusRequest, 20, 7);
  Put16(statusRequest, 22, 8);
  Put16(statusRequest, 24, 9);
  Bytes commandPacket = Request(84, kWireless, command, 32);
  Put16(commandPacket, 16, 5);
  Put16(commandPacket, 18, 32);
  Put16(commandPacket, 20, 1);
  Put16(commandPacket, 22, 2);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], statusRequest);
  EXPECT_EQ(sent[1], commandPacket);
}

}  // namespace

// Ctrl-C while a command waits for an answer that does not come. The host delivers it at
// the wait's first call into the host (100 ms in): the command ends there with the host's
// own exception, passed on unchanged (no kivomex error, no time-out diagnostic, no output),
// kivolib tells KV_ERR_INTERRUPTED, and the next command runs as usual.
TEST_F(ExchangeCommands, InterruptEndsAWaitingCommandWithTheHostsOwnException) {
  struct Case {
    const char* what;
    std::function<Result()> call;
  };
  const std::vector<Case> cases = {
      {"impedance", [] { return Call(1, Text("impedance"), Double(1)); }},
      {"transceiver status", [] { return Call(1, Text("transceiver"), Text("status"), Double(1)); }},
      {"transceiver command",
       [] { return Call(1, Text("transceiver"), Text("command"), Double(1), Double(5), Row({})); }},
      {"signal (a confirmed write)", [] { return Call(1, Text("signal"), Double(1), Text("raw"), Double(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t arrays = LiveArrays();
    testing::internal::CaptureStderr();
    PendInterrupt();
    EXPECT_THROW(c.call(), Interrupt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(EvalCalls(), 1u);
    EXPECT_EQ(kv_last_error(), KV_ERR_INTERRUPTED);
    EXPECT_EQ(LiveArrays(), arrays);
    const Result next = Call(1, Text("time"));
    EXPECT_FALSE(next.raised) << next.error;
  }
}

// The waits of kivolib and the start-up handshake on a thread whose host interrupts at once:
// each ends at its first call into the host with its failure and KV_ERR_INTERRUPTED (the
// handshake with false), keeping what the host threw for the caller.
TEST_F(ExchangeCommands, EveryWaitEndsAtTheHostsInterrupt) {
  struct HostInterrupt {};
  const unsigned enableModule = static_cast<unsigned>(kv::LookUp(kv::Setting::kGlobalStimEnable).module);
  const unsigned enableId = static_cast<unsigned>(kv::LookUp(kv::Setting::kGlobalStimEnable).id);
  struct Case {
    const char* what;
    std::function<bool()> failed;
  };
  const std::vector<Case> cases = {
      {"kv_imp", [] {
         float value = 0;
         const unsigned id = 0;
         return kv_imp(&value, &id, 1) == -1;
       }},
      {"kv_transceiver_status", [] {
         uint16_t words[32];
         return kv_transceiver_status(words, 0) == -1;
       }},
      {"kv_transceiver_command", [] {
         const uint16_t words[2] = {5, 0};
         return kv_transceiver_command(0, words) == -1;
       }},
      {"confirmed write", [&] { return !kv::ConfirmBool(enableModule, enableId, true); }},
      {"operator query", [] { return kv::TopOperator() == 0; }},
      {"trial exchange", [] {
         KivoClient& client = kivo::CurrentSession()->Client();
         const int link = client.Network();
         client.SetNetwork(kUDPNetwork);  // the request goes out; no answer
         std::vector<uint8_t> descriptor;
         const bool failed = kv::FetchTrial(130, &descriptor) == kv::TrialResult::kNoAnswer;
         client.SetNetwork(link);
         return failed;
       }},
      {"handshake", [] { return !Oper::InitKivoCache(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned calls = 0;
    kivo::HostPoll host(
        [&] {
          ++calls;
          throw HostInterrupt{};
        },
        std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 1u);
    if (std::string(c.what) != "handshake") EXPECT_EQ(kv_last_error(), KV_ERR_INTERRUPTED);
    EXPECT_NE(host.Take(), nullptr);
  }
}

// A host exception that reaches kivolib's frame some other way (here out of the caller's
// progress reporter, a second into the wait) is kept for the caller too, never turned into a
// failure of the library's own.
TEST_F(ExchangeCommands, AHostExceptionReachingTheLibrarysFrameIsKept) {
  struct HostInterrupt {};
  kivo::HostPoll host(kivo::HostPoll::Call(), std::chrono::hours(1));
  float value = 0;
  const unsigned id = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kv_imp(&value, &id, 1, [](const kivo::WaitProgress&) { throw HostInterrupt{}; }), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kv_last_error(), KV_ERR_INTERRUPTED);
  EXPECT_TRUE(host.Interrupted());
  const std::exception_ptr kept = host.Take();
  ASSERT_NE(kept, nullptr);
  EXPECT_THROW(std::rethrow_exception(kept), HostInterrupt);
}

// An answer that does not acknowledge (the transceiver reported 3 words, not the 32 written)
// is a refusal; the same wait with no answer at all is a time-out.
TEST_F(ExchangeCommands, UnacknowledgedCommandIsRefusedNotTimedOut) {
  const int command = Id(kWireless, ModuleData::kTransceiverCommand);
  const uint16_t three[3] = {1, 2, 3};
  Bytes partial = kivo::TransceiverCommandProperty::Build(5, three, 3);
  Put16(partial, 6, 3);
  Answer(kWireless, {{command, partial}});
  const uint16_t words[5] = {5, 3, 1, 2, 3};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kv_transceiver_command(0, words), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_REFUSED);
  EXPECT_STREQ(kv_last_error_text(), "kv_transceiver_command: Transceiver command not acknowledged");
  stop_ = true;
  instrument_.join();
  EXPECT_EQ(kv_transceiver_command(0, words), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_TIMEOUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kv_transceiver_command: Transceiver command not acknowledged\n"
            "kv_transceiver_command: Transceiver command not acknowledged\n");
  EXPECT_EQ(kv_transceiver_enable(0, 1), 0);
  EXPECT_EQ(kv_last_error(), KV_OK);
}
