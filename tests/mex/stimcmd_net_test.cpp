// Stimulation, recording, impedance and transceiver commands against the simulated
// instrument and its operators, in a private network namespace: the stimulation words the
// instrument received (compared with the client's word builders), refusals that send
// nothing, the timed re-disable, measured values, transceiver answers and operator
// recording states.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "NetNs.h"
#include "StimCmdInputs.h"
#include "client/StimParamManager.h"
#include "client/StimSeqManager.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

using namespace mexhost;
using namespace mextest;
using namespace stimtest;
using kivo::sim::Simulator;
using Words = std::vector<std::vector<uint32_t>>;

namespace {

Simulator::Options Instrument() {
  Simulator::Options options;
  options.timeScale = 0.05;
  options.instrument.operators = {150, 140};
  options.instrument.impedanceDelay = std::chrono::milliseconds(200);
  return options;
}

class CommandsAgainstSimulator : public NoConnection {
 protected:
  void SetUp() override {
    NoConnection::SetUp();
    if (kivo_test::NetNsUnavailable() != nullptr) return;
    sim_ = std::make_unique<Simulator>(Instrument());
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    const Result first = CallTexts(1, {"time"});
    ASSERT_FALSE(first.raised) << first.error;
    ASSERT_EQ(Values(first.Out(0)), std::vector<double>{1});
  }
  void TearDown() override {
    Unload();
    NoConnection::TearDown();
    sim_.reset();
  }
  Words Recorded() {
    Words out;
    for (const auto& w : sim_->StimWrites()) out.push_back(w.words);
    return out;
  }
  double GlobalEnable() { return Values(CallTexts(1, {"stim", "enable"}).Out(0)).at(0); }
  std::unique_ptr<Simulator> sim_;
};

Words StringWords(const char* text) {
  const StimParamManager m(text);
  Words out;
  for (unsigned i = 0; i < m.Size(); ++i) {
    std::vector<uint32_t> w{m.GetTAVUControlWord(i)};
    const auto train = m.GetStimCmd(i);
    w.insert(w.end(), train.begin(), train.end());
    out.push_back(w);
  }
  return out;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

TEST_F(CommandsAgainstSimulator, StimStringTurnsTheEnableOnAndTheEventTurnsItOff) {
  KIVO_REQUIRE_NETNS();
  const char* text = "Elect=1,33;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0";
  ASSERT_EQ(GlobalEnable(), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = CallTexts(0, {"stim", text});
  ASSERT_FALSE(r.raised) << r.error;
  ASSERT_TRUE(WaitFor([&] { return Recorded().size() >= 2; }, 2000));
  const Words sent = Recorded();
  EXPECT_EQ(Words(sent.begin(), sent.begin() + 2), StringWords(text));
  EXPECT_EQ(GlobalEnable(), 1);
  // After the longest train (100 us) plus 100 ms: both electrodes cleared, the enable off.
  ASSERT_TRUE(WaitFor([&] { return Recorded().size() == 4; }, 3000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  const Words all = Recorded();
  EXPECT_EQ(all[2], std::vector<uint32_t>{0x10000000u});
  EXPECT_EQ(all[3], std::vector<uint32_t>{0x10000000u});
  EXPECT_TRUE(WaitFor([&] { return GlobalEnable() == 0; }, 2000));

  // With the enable on and no pending event, a string starts no event.
  ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(1)).raised);
  ASSERT_EQ(GlobalEnable(), 1);
  ASSERT_FALSE(CallTexts(0, {"stim", "Elect=2;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0"}).raised);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Recorded().size(), 5u);
  EXPECT_EQ(GlobalEnable(), 1);
}

TEST_F(CommandsAgainstSimulator, RefusedStimulationSendsNothing) {
  KIVO_REQUIRE_NETNS();
  struct Refusal {
    std::function<std::vector<Array>()> inputs;
    const char* error;
  };
  const Refusal refusals[] = {
      // Electrode 100 has no stimulation address: the enable the command turned on goes off.
      {[] { return In(Text("stim"), Text("Elect=1,100;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0")); },
       "stim string included invalid electrode(s)"},
      {[] { return In(Text("stim"), Text("Elect=1;Freq=-5")); }, "invalid stim command"},
      // A key the parser does not know ("amp" for "Amp"): refused whole, the enable untouched.
      {[] { return In(Text("stim"), Text("Elect=1;TL=100;Freq=200;Dur=0.2;amp=10;TD=0")); }, "Invalid param: amp"},
      // A valid first sequence and a failing second one.
      {[] {
         Fields a = Numbers({{"elec", 1}, {"period", 100}, {"repeats", 2}});
         a.emplace_back("seq", StructArray(List(Item(10, 1, 20))));
         Fields b = Numbers({{"elec", 2}, {"period", 5}, {"repeats", 1}});
         b.emplace_back("seq", StructArray(List(Item(10, 1, 20))));
         return In(Text("stimseq"), StructArray(List(std::move(a), std::move(b))));
       },
       "Total sequence duration must be less than period."},
      // A sequence for electrode 100, which has no stimulation address: refused, not skipped.
      {[] {
         Fields a = Numbers({{"elec", 1}, {"period", 100}, {"repeats", 2}});
         a.emplace_back("seq", StructArray(List(Item(10, 1, 20))));
         Fields b = Numbers({{"elec", 100}, {"period", 100}, {"repeats", 2}});
         b.emplace_back("seq", StructArray(List(Item(10, 1, 20))));
         return In(Text("stimseq"), StructArray(List(std::move(a), std::move(b))));
       },
       "stim string included invalid electrode(s)"},
  };
  for (const Refusal& c : refusals) {
    const Result r = CallWith(0, c.inputs());
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(Recorded().empty()) << c.error;
    EXPECT_EQ(GlobalEnable(), 0) << c.error;
  }
}

TEST_F(CommandsAgainstSimulator, StimSeqSendsTheBuiltSequences) {
  KIVO_REQUIRE_NETNS();
  Fields a = Numbers({{"elec", 1}, {"period", 300}, {"repeats", 3}});
  a.emplace_back("action", Text("trigger"));
  a.emplace_back("seq", StructArray(List(Item(10, 1, 20, 1, 0, 1, 3), Item(290, 0, 100, 0, 1, 0, 31))));
  Fields b = Numbers({{"elec", 40}, {"period", 10}, {"repeats", 4095}});  // no "seq": an empty sequence
  const Result r = Call(0, Text("stimseq"), StructArray(List(std::move(a), std::move(b))));
  ASSERT_FALSE(r.raised) << r.error;

  ASSERT_TRUE(WaitFor([&] { return Recorded().size() >= 2; }, 2000));
  StimSeqManager expected;
  const unsigned first = expected.AddNewSeq(0, 300, 3, StimActionTrigger);
  expected.AddWordToSeq(first, 10, 20, true, true, false, 3, true);
  expected.AddWordToSeq(first, 290, 100, false, false, true, 31, false);
  expected.AddNewSeq(39, 10, 4095, StimActionImmed);
  const Words sent = Recorded();
  EXPECT_EQ(Words(sent.begin(), sent.begin() + 2), (Words{expected.GetStimCmd(0), expected.GetStimCmd(1)}));
  EXPECT_EQ(GlobalEnable(), 1);
  // 4095 x 10 ticks (1.365 s) + 100 ms later both electrodes are cleared and the enable is off.
  EXPECT_TRUE(WaitFor([&] { return Recorded().size() == 4; }, 5000));
  EXPECT_TRUE(WaitFor([&] { return GlobalEnable() == 0; }, 2000));
}

TEST_F(CommandsAgainstSimulator, ImpedanceOfOneFrontEnd) {
  KIVO_REQUIRE_NETNS();
  Result r = Call(1, Text("impedance"), Row({1, 2, 3}));
  ASSERT_FALSE(r.raised) << r.error;
  ASSERT_EQ(Cols(r.Out(0)), 3u);
  const int module = kivo::CurrentSession()->Cache().GetHWModule(0);
  std::vector<double> expected;
  for (unsigned ch : {0u, 1u, 2u}) expected.push_back(kivo::sim::ImpedanceOhms(module, ch));
  EXPECT_EQ(Values(r.Out(0)), expected);

  // An electrode the instrument does not have is refused, never measured in another's
  // place; two front ends measure nothing and raise kivolib's account of the failure.
  r = Call(1, Text("impedance"), Double(0));
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.error, "electrode 0 not found");
  EXPECT_EQ(r.errorId, "kivomex:notFound");
  r = Call(1, Text("impedance"), Row({1, 40}));
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.error, "kv_imp: All channels must belong to same module.");
  EXPECT_EQ(r.errorId, "kivomex:badArgument");
  EXPECT_EQ(r.Out(0), nullptr);
}

TEST_F(CommandsAgainstSimulator, TransceiverEnableStatusAndCommand) {
  KIVO_REQUIRE_NETNS();
  // The wireless front end is at location 0: front end 1.
  Result r = Call(1, Text("transceiver"), Double(1));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});
  // A wired front end is not a transceiver.
  r = Call(1, Text("transceiver"), Text("enable"), Double(3), Double(1));
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{0});

  ASSERT_TRUE(WaitFor([] { return true; }, 100));
  r = Call(1, Text("transceiver"), Text("status"), Double(1));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(ClassName(r.Out(0)), "uint16");
  EXPECT_EQ(Rows(r.Out(0)), 32u);
  const std::vector<double> status = Values(r.Out(0));
  EXPECT_EQ(status[0], 1);  // found while searching
  EXPECT_EQ(status[31], 0x0100 + 31);
  r = Call(1, Text("transceiver"), Text("status"), Double(3));
  EXPECT_EQ(r.error, "Unable to get transcever status");

  r = Call(1, Text("transceiver"), Text("command"), Double(1), Double(5), Numeric(mxUINT16_CLASS, {1, 2}));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});
  r = Call(1, Text("transceiver"), Text("command"), Double(1), Double(6), Row({}));
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});
  r = Call(1, Text("transceiver"), Text("command"), Double(3), Double(6), Row({}));
  EXPECT_EQ(r.error, "command failed");
}

TEST_F(CommandsAgainstSimulator, TrialOverInstrumentLinkOperators) {
  KIVO_REQUIRE_NETNS();
  // Without an operator named, the top operator (the lowest id, 140) is read and changed;
  // operator 150 is left alone.
  Result r = CallTexts(1, {"trial"});
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(FieldNames(r.Out(0)), (std::vector<std::string>{"status", "filebase", "auto_incr", "stop_time", "incr_num"}));
  EXPECT_EQ(TextOf(Field(r.Out(0), 0, "status")), "stopped");

  r = Call(1, Text("trial"), Row({}), Text("D:\\data\\run"));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(TextOf(Field(r.Out(0), 0, "filebase")), "D:\\data\\run");
  EXPECT_EQ(TextOf(Field(r.Out(0), 0, "status")), "stopped");

  r = Call(1, Text("trial"), Text("recording"), Row({}), Double(900), Double(NAN), Double(7.9));
  ASSERT_FALSE(r.raised) << r.error;
  const std::string s = TextOf(Field(r.Out(0), 0, "status"));
  EXPECT_TRUE(s == "start requested" || s == "recording") << s;
  EXPECT_EQ(Values(Field(r.Out(0), 0, "stop_time")), std::vector<double>{900});
  EXPECT_EQ(Values(Field(r.Out(0), 0, "auto_incr")), std::vector<double>{1});
  EXPECT_EQ(Values(Field(r.Out(0), 0, "incr_num")), std::vector<double>{7});
  EXPECT_TRUE(WaitFor([&] { return sim_->OperatorStatus(140) == 2; }, 3000));

  r = Call(1, Text("trial"), Text("paused"));
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_TRUE(WaitFor([&] { return sim_->OperatorStatus(140) == 3; }, 3000));
  r = CallTexts(1, {"trial", "pause"});
  EXPECT_EQ(r.error, "status must be \"recording\", \"stopped\", or \"paused\"");
  r = CallTexts(1, {"trial", "stopped"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_TRUE(WaitFor([&] { return sim_->OperatorStatus(140) == 1; }, 3000));
  EXPECT_EQ(sim_->OperatorStatus(150), 1u);
  EXPECT_EQ(CallTexts(1, {"addoper"}).error, "addoper is only valid for TCP networks");
}

// The re-disable timer of the session, seen in what the instrument received: clears of
// stimulated electrodes (stimulation words 0x10000000) and writes of the global enable.
TEST_F(CommandsAgainstSimulator, TheReDisableTimer) {
  KIVO_REQUIRE_NETNS();
  using Clock = std::chrono::steady_clock;
  // Trains of 500 ms (re-disable after 600 ms) and of 3 s (after 3.1 s).
  const char* shortTrain = "Elect=2;TL=500;Freq=20;Dur=0.2;Amp=10;TD=0";
  const char* longTrain = "Elect=1;TL=3000;Freq=20;Dur=0.2;Amp=10;TD=0";
  unsigned enableId = 0;
  sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
    enableId = static_cast<unsigned>(instrument.Model().NamedProperty(0, "Stim Enable"));
  });
  // What the instrument received since the case began: the values written to the global
  // enable, in order, and the number of clears.
  size_t enableBase = 0, stimBase = 0;
  auto allEnableWrites = [&] {
    std::vector<int> values;
    sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
      for (const auto& w : instrument.Writes())
        if (w.module == 0 && w.property == enableId && w.payload.size() > 4) values.push_back(w.payload[4]);
    });
    return values;
  };
  auto enableWrites = [&] {
    const std::vector<int> all = allEnableWrites();
    return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(std::min(enableBase, all.size())), all.end());
  };
  auto clears = [&] {
    const Words all = Recorded();
    size_t n = 0;
    for (size_t i = stimBase; i < all.size(); ++i) n += all[i] == std::vector<uint32_t>{0x10000000u} ? 1 : 0;
    return n;
  };
  auto stim = [&](const char* text) {
    const auto start = Clock::now();
    const Result r = CallTexts(0, {"stim", text});
    EXPECT_FALSE(r.raised) << r.error;
    // Never held by an earlier timer: a blocked call would sit out the 3 s train.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<int> enable;  // the enable writes once the case is over
    size_t clears;
  };
  const Case cases[] = {
      {"a second string while the timer runs: the later end counts, both cleared",
       [&] {
         stim(shortTrain);
         stim(longTrain);
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the short train's end
         EXPECT_EQ(enableWrites(), std::vector<int>{1}) << "switched off under the long train";
         EXPECT_EQ(clears(), 0u);
         EXPECT_TRUE(WaitFor([&] { return enableWrites().size() == 2; }, 6000));
       },
       {1, 0}, 2},
      {"switched off by hand: the old timer is gone and never stops the next train",
       [&] {
         stim(longTrain);
         ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(0)).raised);
         ASSERT_TRUE(WaitFor([&] { return GlobalEnable() == 0; }, 2000));
         stim(shortTrain);
         EXPECT_TRUE(WaitFor([&] { return enableWrites().size() == 4; }, 3000));
         std::this_thread::sleep_for(std::chrono::milliseconds(3300));  // past the old timer's end
       },
       // The pending re-disable's clears go with the manual switch-off; the short train's
       // with its own re-disable.
       {1, 0, 1, 0}, 2},
      {"'close' sends the pending re-disable at once",
       [&] {
         stim(longTrain);
         const auto start = Clock::now();
         ASSERT_FALSE(CallTexts(0, {"close"}).raised);
         EXPECT_TRUE(WaitFor([&] { return enableWrites().size() == 2; }, 1000));
         EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
       },
       {1, 0}, 1},
      {"closing itself on a configuration change sends it too",
       [&] {
         stim(longTrain);
         Feed(kivo::CurrentSession()->Cache(), SamplesFromUnknownModule());
         EXPECT_EQ(CallTexts(1, {"time"}).error, "TAVU configuration changed.  Please restart kivomex.");
         EXPECT_TRUE(WaitFor([&] { return enableWrites().size() == 2; }, 1000));
       },
       {1, 0}, 1},
  };
  for (const Case& c : cases) {
    if (kivo::CurrentSession() == nullptr) ASSERT_FALSE(CallTexts(1, {"time"}).raised) << c.what;  // started again
    ASSERT_TRUE(WaitFor([&] { return GlobalEnable() == 0; }, 2000));
    enableBase = allEnableWrites().size();
    stimBase = Recorded().size();
    c.act();
    EXPECT_EQ(enableWrites(), c.enable) << c.what;
    EXPECT_EQ(clears(), c.clears) << c.what;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

namespace {

// Operators 130 and 131: on the UDP link each at an address of its own (the instrument
// network's, 192.168.42.130 and .131; at a desk on loopback, 127.0.0.130 and .131), on the
// TCP link each through its own connection.
enum class Link { kUdp, kDesk, kTcp };

class OperatorAskedFor : public NoConnection {
 protected:
  void Start(Link link) {
    const bool tcp = link == Link::kTcp;
    Simulator::Options options;
    options.timeScale = 0.05;
    options.instrument.operatorDelay = std::chrono::milliseconds(50);
    if (link == Link::kDesk) {  // as docs/desk.md runs it
      options.destination = "127.0.0.1";
      options.bindAddress = "127.0.0.1";
    }
    if (tcp) {
      options.udp = false;
      options.tcp = true;
      options.operatorAddresses = {"192.168.42.130", "192.168.42.131"};
    } else {
      options.instrument.operators = {130, 131};
    }
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    const Result first = tcp ? CallTexts(1, {"tcp"}) : link == Link::kDesk ? CallTexts(1, {"addr", "127.0.0.1"})
                                                                         : CallTexts(1, {"time"});
    ASSERT_FALSE(first.raised) << first.error;
  }
  void TearDown() override {
    Unload();
    NoConnection::TearDown();
    sim_.reset();
  }
  Result TrialOf(double oper, const char* status) {
    return Call(1, Text("trial"), status != nullptr ? Text(status) : Row({}), Row({}), Row({}), Row({}), Row({}),
                Double(oper));
  }
  std::string StatusOf(const Result& r) { return r.raised ? r.error : TextOf(Field(r.Out(0), 0, "status")); }
  std::unique_ptr<Simulator> sim_;
};

}  // namespace

TEST_F(OperatorAskedFor, EachOperatorOnItsOwnAndNoneInPlaceOfAnother) {
  KIVO_REQUIRE_NETNS();
  for (Link link : {Link::kUdp, Link::kDesk, Link::kTcp}) {
    SCOPED_TRACE(link == Link::kTcp ? "TCP" : link == Link::kDesk ? "UDP on loopback" : "UDP");
    Start(link);
    if (HasFatalFailure()) return;
    // 131 starts recording; 130 is neither read nor changed.
    Result r = TrialOf(131, "recording");
    ASSERT_FALSE(r.raised) << r.error;
    EXPECT_TRUE(WaitFor([&] { return sim_->OperatorStatus(131) == 2; }, 3000));
    EXPECT_EQ(sim_->OperatorStatus(130), 1u);
    EXPECT_EQ(StatusOf(TrialOf(131, nullptr)), "recording");
    EXPECT_EQ(StatusOf(TrialOf(130, nullptr)), "stopped");
    // 130 pauses nothing (stopped stays stopped) and 131 goes on recording.
    r = TrialOf(130, "paused");
    EXPECT_EQ(StatusOf(r), "stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sim_->OperatorStatus(131), 2u);
    // An operator that is not there is not found; nothing else is touched.
    r = TrialOf(200, "stopped");
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.error, "could not find operator");
    EXPECT_EQ(r.errorId, "kivomex:notFound");
    EXPECT_EQ(sim_->OperatorStatus(131), 2u);
    ASSERT_FALSE(TrialOf(131, "stopped").raised);
    EXPECT_TRUE(WaitFor([&] { return sim_->OperatorStatus(131) == 1; }, 3000));
    Unload();
    Oper::NetworkShutdown();
    sim_.reset();
  }
}

TEST_F(OperatorAskedFor, ARestartedTcpOperatorIsConnectedAgain) {
  KIVO_REQUIRE_NETNS();
  Start(Link::kTcp);
  ASSERT_FALSE(TrialOf(130, nullptr).raised);
  struct Case {
    const char* what;
    std::function<Result()> call;
  };
  const Case cases[] = {
      {"the next 'trial'", [&] { return TrialOf(130, "recording"); }},
      {"'addoper' with its id", [&] { return Call(1, Text("addoper"), Double(130)); }},
      {"'addoper' listing", [&] { return CallTexts(1, {"addoper"}); }},
      {"'trial' of the top operator", [&] { return CallTexts(1, {"trial"}); }},
  };
  for (const Case& c : cases) {
    sim_->RestartOperator(130);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the link sees the close
    const Result r = c.call();
    ASSERT_FALSE(r.raised) << c.what << ": " << r.error;
    const Result listed = CallTexts(1, {"addoper"});
    EXPECT_EQ(Values(listed.Out(0)), std::vector<double>{130}) << c.what;  // 131 was never asked for
    const Result again = TrialOf(130, nullptr);
    EXPECT_FALSE(again.raised) << c.what << ": " << again.error;
  }
}

namespace {

bool Warned(const Result& r, const char* id, const char* part) {
  for (size_t i = 0; i < r.warnings.size() && i < r.warningIds.size(); ++i)
    if (r.warningIds[i] == id && r.warnings[i].find(part) != std::string::npos) return true;
  return false;
}

constexpr const char* kNotOff = "kivomex:stimulationNotOff";
constexpr const char* kShortTrain = "Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0";

}  // namespace

// Texts that would stimulate nothing are refused before anything is sent, the enable
// untouched: each used to switch the enable on and return as if it stimulated.
TEST_F(CommandsAgainstSimulator, TextsThatWouldStimulateNothingAreRefused) {
  KIVO_REQUIRE_NETNS();
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "the stimulation string holds no train"},
      {"hello world", "the stimulation string holds no train"},
      {"Elect=1;TL=100;Freq=200;Dur=0.2;TD=0", "the stimulation string gives no amplitude"},
      {"Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10,20;TD=0", "key Amp has 2 value(s) for 1 electrode(s)"},
      {"TL=100;Freq=200;Dur=0.2;Amp=10;TD=0", "invalid stim command"},  // electrode 0: not a valid train
  };
  for (const Case& c : cases) {
    const Result r = CallTexts(0, {"stim", c.text});
    EXPECT_TRUE(r.raised) << c.text;
    EXPECT_EQ(r.errorId, "kivomex:badArgument") << c.text;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << ": " << r.error;
  }
  const Result seq = Call(0, Text("stimseq"), StructArray({}));
  EXPECT_EQ(seq.errorId, "kivomex:badArgument") << seq.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(GlobalEnable(), 0);
  size_t writes = 0;
  sim_->WithInstrument([&](kivo::sim::Instrument& i) { writes = i.Writes().size(); });
  EXPECT_EQ(writes, 0u) << "the enable was written";
}

// An instrument that takes no writes: the re-disable's switch-off is repeated, cannot be
// confirmed, and is said aloud at the next command; a stimulation command then arms a new
// re-disable although the enable reads on (it may be on for no one), and once writes are
// taken again that one switches it off, confirmed.
TEST_F(CommandsAgainstSimulator, ASwitchOffThatCannotBeConfirmedIsSaidAloud) {
  KIVO_REQUIRE_NETNS();
  ASSERT_FALSE(CallTexts(0, {"stim", kShortTrain}).raised);
  sim_->SetAnswerWrites(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + 2000 + 400));  // the train, the deadline
  const Result next = CallTexts(1, {"time"});
  ASSERT_FALSE(next.raised) << next.error;
  EXPECT_TRUE(Warned(next, kNotOff, "stimulation may still be on")) << ::testing::PrintToString(next.warnings);
  EXPECT_TRUE(Warned(next, kNotOff, "writes of 0 sent")) << ::testing::PrintToString(next.warnings);
  EXPECT_EQ(GlobalEnable(), 1);
  sim_->SetAnswerWrites(true);
  ASSERT_FALSE(CallTexts(0, {"stim", kShortTrain}).raised);
  EXPECT_TRUE(WaitFor([&] { return GlobalEnable() == 0; }, 3000));
}

// A manual switch-off and a close that cannot be confirmed raise or warn with the
// identifier; the next connection finds the enable on and says so, without switching it off.
TEST_F(CommandsAgainstSimulator, UnconfirmedManualSwitchOffAndCloseAreReported) {
  KIVO_REQUIRE_NETNS();
  ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(1)).raised);
  sim_->SetAnswerWrites(false);
  const Result off = Call(0, Text("stim"), Text("enable"), Double(0));
  EXPECT_EQ(off.errorId, kNotOff) << off.error;
  const Result close = CallTexts(0, {"close"});
  EXPECT_FALSE(close.raised) << close.error;
  EXPECT_TRUE(Warned(close, kNotOff, "not confirmed within 2000 ms")) << ::testing::PrintToString(close.warnings);
  sim_->SetAnswerWrites(true);
  const Result start = CallTexts(1, {"time"});
  ASSERT_FALSE(start.raised) << start.error;
  EXPECT_TRUE(Warned(start, kNotOff, "this connection switched nothing on")) << ::testing::PrintToString(start.warnings);
  EXPECT_EQ(GlobalEnable(), 1);
  ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(0)).raised);
  EXPECT_EQ(GlobalEnable(), 0);
}

// A stimulation command that finds a switch-off under way waits for it; when it cannot be
// confirmed the command refuses, sending nothing.
TEST_F(CommandsAgainstSimulator, AStimulationWaitsForAnOutstandingSwitchOff) {
  KIVO_REQUIRE_NETNS();
  const auto trains = [&] {
    const Words all = Recorded();
    return std::count_if(all.begin(), all.end(), [](const std::vector<uint32_t>& w) { return w.size() > 1; });
  };
  ASSERT_FALSE(CallTexts(0, {"stim", kShortTrain}).raised);
  ASSERT_TRUE(WaitFor([&] { return trains() == 1; }, 1000));
  sim_->SetAnswerWrites(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the re-disable is under way
  const auto start = std::chrono::steady_clock::now();
  const Result r = CallTexts(0, {"stim", kShortTrain});
  EXPECT_EQ(r.errorId, kNotOff) << r.error;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trains(), 1) << "a train after the failed switch-off";
  sim_->SetAnswerWrites(true);
}

namespace {

// The instrument's own enable (module 0), as its model holds it: 0, 1, or -1 when unknown.
int TruthOf(Simulator& sim) {
  const auto value = sim.PropertyValue(0, sim.GlobalStimEnable());
  return value && value->size() > 4 ? (*value)[4] : -1;
}

}  // namespace

// Switch-offs that the network loses, delays or answers with old echoes: each is repeated
// until a fresh echo shows it off, and an old echo never confirms it.
TEST_F(CommandsAgainstSimulator, SwitchOffsHoldAgainstAnUnluckyNetwork) {
  KIVO_REQUIRE_NETNS();
  const uint16_t enable = sim_->GlobalStimEnable();
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  struct Case {
    const char* what;
    std::function<void()> fault;  // set after the train started
    bool manual;                  // switched off by hand, else by the timer
    int atLeastMs;                // the switch-off cannot be confirmed before this
  };
  const Case cases[] = {
      {"the timer's first two writes of 0 dropped", [&] { sim_->DropWrites(0, enable, 2); }, false, 0},
      {"every write dropped for 700 ms, by hand", [&] { sim_->DropWritesFor(0, enable, ms(700)); }, true, 600},
      // The echo of the train's switch-on comes again 600 ms late, after the user's switch-off
      // was lost: that old echo (of 1) and the old one of the last switch-off (of 0) confirm
      // nothing; the repeated write does.
      {"old echoes repeated 600 ms late, the first switch-off lost",
       [&] {
         sim_->RepeatEchoes(0, enable, ms(600));
         sim_->DropWritesFor(0, enable, ms(900));
       },
       true, 800},
      {"echoes delayed by 300 ms", [&] { sim_->DelayEchoes(0, enable, ms(300)); }, true, 250},
  };
  for (const Case& c : cases) {
    // The last switch-off's echo of 0 is what a repeated echo would show first.
    ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(0)).raised) << c.what;
    ASSERT_FALSE(CallTexts(0, {"stim", "Elect=1;TL=300;Freq=200;Dur=0.2;Amp=10;TD=0"}).raised) << c.what;
    ASSERT_EQ(TruthOf(*sim_), 1) << c.what;
    c.fault();
    const auto start = std::chrono::steady_clock::now();
    if (c.manual) {
      const Result off = Call(0, Text("stim"), Text("enable"), Double(0));
      EXPECT_FALSE(off.raised) << c.what << ": " << off.error;
      EXPECT_GE(std::chrono::steady_clock::now() - start, ms(c.atLeastMs)) << c.what << ": confirmed too early";
      EXPECT_EQ(TruthOf(*sim_), 0) << c.what << ": confirmed, but the instrument is on";
    } else {
      EXPECT_TRUE(WaitFor([&] { return TruthOf(*sim_) == 0; }, 2500)) << c.what;
    }
    const Result next = CallTexts(1, {"time"});
    EXPECT_TRUE(next.warnings.empty()) << c.what << ": " << ::testing::PrintToString(next.warnings);
    sim_->RepeatEchoes(0, enable, ms(0));
    sim_->DelayEchoes(0, enable, ms(0));
    std::this_thread::sleep_for(ms(700));  // repeated echoes still on their way
  }
}

// A late copy of an older report (the network repeats the echo of a switch-off after the
// next switch-on) does not put the old value back: the cache keeps the newer report, and a
// train then sees the enable on, as the user left it.
TEST_F(CommandsAgainstSimulator, ALateCopyOfAnOlderReportChangesNothing) {
  KIVO_REQUIRE_NETNS();
  const uint16_t enable = sim_->GlobalStimEnable();
  sim_->RepeatEchoes(0, enable, std::chrono::milliseconds(400));
  ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(0)).raised);
  sim_->RepeatEchoes(0, enable, std::chrono::milliseconds(0));  // the copy of that echo still comes
  // Reports are ordered by the instrument's clock: the switch-on is made a tick later (this
  // simulated clock runs at a twentieth, 0.67 ms a tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(Call(0, Text("stim"), Text("enable"), Double(1)).raised);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(GlobalEnable(), 1);
  ASSERT_FALSE(CallTexts(0, {"stim", kShortTrain}).raised);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(TruthOf(*sim_), 1) << "a train switched off the enable the user had switched on";
}
