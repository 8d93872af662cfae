// The plug-in's entry through the test host: input checks, start-up option errors, the
// cache status, dispatch, help and the instrument's messages.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "kivomex/ConsoleLog.h"
#include "kivomex/Priority.h"
#include "kivomex/StartUpOptions.h"
#include "kivolib.h"
#include "protocol/Diagnostics.h"

using namespace mexhost;
using namespace mextest;

namespace {

// One row of an input-check table: a label for failure messages, a function that builds the call's
// inputs, and the exact error text expected. The inputs come from a function rather than a stored
// vector, so the same const table can be read by several tests and each read gets newly built
// arrays.
struct Case {
  const char* what;
  std::vector<Array> (*inputs)();
  const char* error;
};

// Builds an input list by moving the array in, so the caller's temporary is handed over rather
// than kept.
std::vector<Array> Inputs(Array a) {
  std::vector<Array> v;
  v.push_back(std::move(a));
  return v;
}
// Two-input form, built on the one-input form so the arrays keep their order: a first, then b.
std::vector<Array> Inputs(Array a, Array b) {
  std::vector<Array> v = Inputs(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// Calls the plug-in with borrowed raw pointers; the Array objects in inputs keep ownership and
// stay alive for the whole call because the vector is held by reference until Call returns.
Result CallWith(int nlhs, const std::vector<Array>& inputs) {
  std::vector<const mxArray*> raw;
  for (const auto& a : inputs) raw.push_back(a.get());
  return Call(nlhs, raw);
}

// Checks that hold before anything else, connected or not.
const Case kInputChecks[] = {
    {"logical", [] { return Inputs(Logical(true)); }, "convert logical inputs to double"},
    {"int8 after the command", [] { return Inputs(Text("time"), Numeric(mxINT8_CLASS, {1})); },
     "all numeric inputs must be doubles"},
    {"uint16 after the command", [] { return Inputs(Text("time"), Numeric(mxUINT16_CLASS, {1})); },
     "all numeric inputs must be doubles"},
    {"single", [] { return Inputs(Text("time"), Numeric(mxSINGLE_CLASS, {1})); }, "all numeric inputs must be doubles"},
    // A uint32 only as 'cont''s wanted time (the t0 it returned).
    {"uint32 as cont's electrodes", [] { return Inputs(Text("cont"), Numeric(mxUINT32_CLASS, {1})); },
     "all numeric inputs must be doubles"},
    {"uint32 as time's argument", [] { return Inputs(Text("time"), Numeric(mxUINT32_CLASS, {1})); },
     "all numeric inputs must be doubles"},
    {"cell", [] { return Inputs(Text("time"), EmptyCell()); }, "kivomex inputs must be of types char, double, or struct"},
    {"logical after the command", [] { return Inputs(Text("time"), Logical(false)); }, "convert logical inputs to double"},
    {"16-character command", [] { return Inputs(Text("abcdefghijklmnop")); }, "usage: kivomex(<command>, <args>"},
    {"number as command", [] { return Inputs(Double(1)); }, "usage: kivomex(<command>, <args>"},
    {"struct as command", [] { return Inputs(Struct({})); }, "usage: kivomex(<command>, <args>"},
};

}  // namespace

// Every table entry must raise its exact error and leave no session, which shows that input checks
// run before any start-up is attempted.
TEST_F(NoConnection, InputChecksComeFirstAndStartNothing) {
  for (const Case& c : kInputChecks) {
    const Result r = CallWith(1, c.inputs());
    EXPECT_TRUE(r.raised) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(kivo::CurrentSession(), nullptr) << c.what;
  }
}

// The same table against an open connection: only the error text is compared, and the session must
// still exist afterwards, so a rejected input never closes the connection.
TEST_F(LinklessConnection, InputChecksHoldWhenConnected) {
  for (const Case& c : kInputChecks) {
    const Result r = CallWith(1, c.inputs());
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  EXPECT_NE(kivo::CurrentSession(), nullptr);
}

// Options are read left to right and each is announced as it is applied. The printed column shows
// this: in "no-warning", "addr" the warnings line is already printed when the missing address
// fails, and "tcp" prints its mode line before the 256-character option is rejected.
TEST_F(NoConnection, StartUpOptionErrors) {
  const std::string longText(256, 'x');  // one more than an option may hold
  const struct {
    const char* what;
    std::vector<Array> inputs;
    const char* error;
    std::string printed;
  } cases[] = {
      {"a number among the options", Inputs(Text("time"), Double(5)), "startup options must all be of type char", ""},
      {"a struct among the options", Inputs(Text("cont"), Struct({})), "startup options must all be of type char", ""},
      {"addr as the last input", Inputs(Text("no-warning"), Text("addr")), "invalid address", "setting warnings: off\n"},
      {"addr followed by a number", Inputs(Text("addr"), Double(1)), "invalid address", ""},
      {"address too long", Inputs(Text("addr"), Text(longText)), "invalid address", ""},
      {"option too long", Inputs(Text("tcp"), Text(longText)), "invalid startup option", "using tcp mode\n"},
  };
  // Every failing start-up must leave no session, including a start whose earlier options were
  // already applied and printed.
  for (const auto& c : cases) {
    const Result r = CallWith(1, c.inputs);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.Printed(), c.printed) << c.what;
    EXPECT_EQ(kivo::CurrentSession(), nullptr) << c.what;
  }
}

// Commands must match exactly: a capitalised name, a trailing space or an extra suffix are each
// rejected with the text quoted back. An empty command is not rejected at all; with an extra "x"
// after it, it still answers the flag and raises nothing.
TEST_F(LinklessConnection, DispatchAnswersOnlyExactCommandStrings) {
  const struct {
    std::vector<std::string> inputs;
    const char* error;
  } cases[] = {
      {{"nosuch"}, "kivomex command string 'nosuch' not recognized"},
      {{"Time"}, "kivomex command string 'Time' not recognized"},
      {{"time "}, "kivomex command string 'time ' not recognized"},
      {{"help2"}, "kivomex command string 'help2' not recognized"},
      {{"", "x"}, ""},  // an empty command answers the initialised flag
  };
  for (const auto& c : cases) {
    const Result r = CallTexts(1, c.inputs);
    EXPECT_EQ(r.error, c.error) << c.inputs[0];
  }
}

// The flag is returned both when the caller asks for no output and when it asks for one, so
// exactly one output is expected in both cases.
TEST_F(LinklessConnection, CallWithoutArgumentsAnswersTheInitialisedFlag) {
  for (int nlhs : {0, 1}) {
    const Result r = Call(nlhs, std::vector<const mxArray*>{});
    ASSERT_FALSE(r.raised) << r.error;
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(ClassName(r.Out(0)), "logical");
    EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});
  }
}

// With no output requested and an extra argument, 'time' still returns one double equal to the
// cache's clock; the extra argument is ignored.
TEST_F(LinklessConnection, TimeIsTheInstrumentClockAsDouble) {
  const Result r = CallTexts(0, {"time", "ignored"});
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(ClassName(r.Out(0)), "double");
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{static_cast<double>(Cache().GetTAVUTime())});
}

// Help returns no output. The whole printed list is compared, so the count, order and wording of
// every line matter, and a new command means a new line here.
TEST_F(LinklessConnection, HelpPrintsEachLineOnceInOrderAndReturnsNothing) {
  const Result r = CallTexts(1, {"help"});
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Out(0), nullptr);
  const std::vector<std::string> expected = {
      "usage: kivomex(cmdstr [, args])\n",
      "\t'time' - display latest TAVU time\n",
      "\t'elec' - retrieve electrode numbers by type of headstage.\n",
      "\t'spike' - get recent spike counts and times\n",
      "\t'spike-thresh' - set and receive spike thresholds\n",
      "\t'cont' - get continuous data\n",
      "\t'digin' - retrieve digital inputs\n",
      "\t'digout' - control digital outputs\n",
      "\t'signal' - enable or disable signals\n",
      "\t'filter' - modify and retrieve filter information\n",
      "\t'stim' - send stim control string\n",
      "\t'stimseq' - complex control of stimulation\n",
      "\t'fastsettle' - control fast settle on front ends\n",
      "\t'adc2phys' - select the electrode's ADC resolution\n",
      "\t'lowcorner' - select the electrode's hardware filter low corner\n",
      "\t'trial' - control file save on Lorvel operators\n",
      "\t'impedance' - trigger impedance measurement\n",
      "\t'transceiver' - send commands to Zedor transceiver\n",
      "\t'priority' - change kivomex thread priority\n",
      "\t'opers' - find Lorvel operators on the network\n",
      "\t'link' - link health: connected, newest packet, losses\n",
      "\t'close' - close UDP socket and delete cached data\n",
      "\n",
      "\tFor more info, type command strings without arguments\n",
  };
  EXPECT_EQ(r.prints, expected);
}

// 'close' returns nothing and leaves no current session.
TEST_F(LinklessConnection, CloseEndsTheConnectionWithoutOutput) {
  const Result r = CallTexts(1, {"close"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Out(0), nullptr);
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

// 'help' and 'close' as first calls open nothing (a second 'close' neither).
TEST_F(NoConnection, HelpAndCloseAsFirstCallsOpenNothing) {
  // Before any start, 'help' still prints the usage text and returns no output.
  Result r = CallTexts(1, {"help"});
  EXPECT_FALSE(r.raised) << r.error;
  ASSERT_FALSE(r.prints.empty());
  EXPECT_EQ(r.prints.front(), "usage: kivomex(cmdstr [, args])\n");
  EXPECT_EQ(r.Out(0), nullptr);
  // Closing twice with nothing open prints nothing and raises nothing either time.
  for (int i = 0; i < 2; ++i) {
    r = CallTexts(1, {"close"});
    EXPECT_FALSE(r.raised) << r.error;
    EXPECT_EQ(r.Out(0), nullptr);
    EXPECT_TRUE(r.prints.empty());
  }
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

// After the plug-in closed itself on a configuration change, commands say why instead of
// being read as start-up options and opening a connection; 'help' still helps, and 'close'
// answers the close (the next call would start afresh).
TEST_F(LinklessConnection, CommandsAfterTheAutomaticCloseSayWhy) {
  // Samples from a module the configuration lacks put the cache into its configuration-changed
  // state; the next call reports that and closes.
  Feed(Cache(), SamplesFromUnknownModule());
  Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.errorId, "kivomex:closed");
  // A mix of calls after the close: 'time', 'cont' with three arguments, 'trial' and an unknown
  // command. Even the unknown command gets the closure message instead of "not recognized".
  const auto calls = [] {
    std::vector<std::vector<Array>> v;
    v.push_back(Inputs(Text("time")));
    v.push_back(Inputs(Text("cont"), Double(1)));
    v.back().push_back(Double(10));
    v.back().push_back(Text("raw"));
    v.push_back(Inputs(Text("trial"), Text("stopped")));
    v.push_back(Inputs(Text("nosuch")));
    return v;
  }();
  // Each call must fail the same way and must not open a new connection.
  for (const auto& inputs : calls) {
    std::vector<const mxArray*> raw;
    for (const auto& a : inputs) raw.push_back(a.get());
    r = Call(1, raw);
    EXPECT_EQ(r.error, "TAVU configuration changed.  Please restart kivomex.") << TextOf(raw[0]);
    EXPECT_EQ(r.errorId, "kivomex:closed") << TextOf(raw[0]);
    EXPECT_EQ(kivo::CurrentSession(), nullptr) << TextOf(raw[0]);
  }
  // 'help' and 'close' are the exceptions: neither raises, and no session is opened.
  r = CallTexts(1, {"help"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

// 'priority' acts on the live network thread only; a connection without one says so.
TEST_F(LinklessConnection, PriorityWithoutANetworkThreadSaysSo) {
  // Both the query form and the setting form of 'priority' fail with the no-network-thread
  // message, the not-connected id and no output.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"priority"}, {"priority", "lowest"}}) {
    std::vector<Array> inputs;
    std::vector<const mxArray*> raw;
    for (const auto& w : words) inputs.push_back(Text(w));
    for (const auto& a : inputs) raw.push_back(a.get());
    const Result r = Call(1, raw);
    EXPECT_EQ(r.errorId, "kivomex:notConnected") << words.size();
    EXPECT_EQ(r.error, KivoMexFcn::kNoNetworkThread);
    EXPECT_EQ(r.Out(0), nullptr);
  }
}

// The first 'time' confirms the connection works. The hook registered here is the one Unload runs,
// and it must end the session.
TEST_F(LinklessConnection, UnloadingClosesTheConnection) {
  // The exit hook is registered by a start; a linkless connection registers it by hand.
  ASSERT_FALSE(CallTexts(1, {"time"}).raised);
  mexAtExit([] { Oper::NetworkShutdown(); });
  Unload();
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

// The cache status decides before the command runs; a configuration change also closes
// the connection so that the next call starts afresh.
TEST_F(LinklessConnection, CacheStatusMessages) {
  // Finds, for each cache status, the shortest configuration prefix that produces it. Example: if
  // status 2 first appears after three packets, the entry for 2 is 3.
  const auto config = ModelConfig();
  // The shortest prefixes of the configuration that give each status.
  std::map<int, size_t> prefixFor;
  {
    // A separate cache, never connected, used only to see which status each prefix gives.
    KivoCache probe;
    // Status before any packet, reached with an empty prefix.
    prefixFor[probe.GetStatus()] = 0;
    for (size_t i = 0; i < config.size(); ++i) {
      Feed(probe, config[i]);
      // emplace leaves an existing key untouched, so the first (shortest) prefix found for a
      // status is the one kept.
      prefixFor.emplace(probe.GetStatus(), i + 1);
    }
  }
  const struct {
    int status;
    const char* error;
  } cases[] = {
      {1, "could not find TAVU"},
      {2, "did not receive all TAVU modules"},
      {3, "did not recieve all TAVU properties"},
  };
  // Each status is rebuilt on a fresh connection: shut down, then open with just that many
  // configuration packets.
  for (const auto& c : cases) {
    ASSERT_TRUE(prefixFor.count(c.status)) << c.status;
    Oper::NetworkShutdown();
    Open(prefixFor[c.status]);
    ASSERT_EQ(Cache().GetStatus(), c.status);
    const Result r = CallTexts(1, {"time"});
    EXPECT_EQ(r.error, c.error) << c.status;
    EXPECT_EQ(r.Out(0), nullptr);
    // An incomplete configuration blocks the command with an error but keeps the session open.
    EXPECT_NE(kivo::CurrentSession(), nullptr) << c.status;  // only a configuration change closes
  }

  // The configuration-changed status is reached from a full configuration plus samples from an
  // unknown module; unlike the statuses above, it closes the session.
  Oper::NetworkShutdown();
  Open();
  Feed(Cache(), SamplesFromUnknownModule());
  ASSERT_EQ(Cache().GetStatus(), 4);
  const Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "TAVU configuration changed.  Please restart kivomex.");
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

// Five messages are queued at once. The expectations show that the packets with first argument 5,
// 8 and 0 come back as warnings and those with 6 and 7 as errors.
TEST_F(LinklessConnection, InstrumentMessagesAreReportedOldestFirstUntilTheFirstFatalOne) {
  Feed(Cache(), ErrorPacket(5, 1, "first warning"));
  Feed(Cache(), ErrorPacket(8, 2, "second warning"));
  Feed(Cache(), ErrorPacket(6, 3, "fatal one"));
  Feed(Cache(), ErrorPacket(7, 4, "fatal two"));
  Feed(Cache(), ErrorPacket(0, 5, "late warning"));

  // The first call reports the warnings up to the first fatal message, raises that fatal message,
  // and runs no command.
  Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"first warning", "second warning"}));
  EXPECT_EQ(r.error, "fatal one");
  EXPECT_EQ(r.Out(0), nullptr);  // the command did not run

  // The next call continues from where reporting stopped: the second fatal message, with no
  // warnings before it.
  r = CallTexts(1, {"time"});
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.error, "fatal two");

  // Only the late warning is left; it is reported and the command runs.
  r = CallTexts(1, {"time"});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"late warning"});
  EXPECT_FALSE(r.raised);
  EXPECT_NE(r.Out(0), nullptr);  // a warning lets the command run

  // Each message is reported once, and a repeat of one already seen never again.
  Feed(Cache(), ErrorPacket(5, 1, "first warning"));
  r = CallTexts(1, {"time"});
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.raised);
}

// Reporting stops at the first fatal message, so a warning queued after it waits for the next
// call.
TEST_F(LinklessConnection, AFatalMessageBeforeAWarning) {
  Feed(Cache(), ErrorPacket(6, 1, "fatal"));
  Feed(Cache(), ErrorPacket(5, 2, "warning"));
  Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "fatal");
  EXPECT_TRUE(r.warnings.empty());
  r = CallTexts(1, {"time"});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"warning"});
  EXPECT_FALSE(r.raised);
}

// Outputs are dropped after each call, so the live-array count can only return to its starting
// value if the plug-in freed every array it created but did not return, error paths included.
TEST_F(LinklessConnection, ACallFreesWhatItDoesNotReturn) {
  const size_t before = LiveArrays();
  for (const char* command : {"time", "help", "opers", "nosuch"}) {
    Result r = CallTexts(1, {command});
    r.outputs.clear();
  }
  EXPECT_EQ(LiveArrays(), before);
}

namespace {

// The plug-in's console sink: a standard-error text stays on standard error, unchanged, and
// is also shown in the command window by the host's thread, whether it was reported on
// another thread (the network thread, a timed event) or during the call.
class ConsoleDiagnostics : public LinklessConnection {
 protected:
  // The console sink is installed after the base set-up and removed before the base tear-down, so
  // it exists only while the connection does.
  void SetUp() override {
    LinklessConnection::SetUp();
    KivoMexFcn::ConsoleLog::Install();
  }
  void TearDown() override {
    KivoMexFcn::ConsoleLog::Remove();
    LinklessConnection::TearDown();
  }
};

// Texts are logged from another thread. Only the standard-error text goes to standard error, and
// only that text is later printed by the call; the standard-output text appears in neither.
TEST_F(ConsoleDiagnostics, TextsOfOtherThreadsAreShownAtTheNextCall) {
  testing::internal::CaptureStderr();
  std::thread network([] {
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: no ring for stream %u\n", 7u);
    kivo::LogText(kivo::LogLevel::Info, kivo::LogStream::Out, "on standard output only\n");
  });
  // Joining makes sure both texts are queued before the call that should show them.
  network.join();  // printing from that thread would have aborted the test host
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "KivoCache: no ring for stream 7\n");
  const Result r = CallTexts(1, {"time"});
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Printed(), "KivoCache: no ring for stream 7\n");
  // A shown text is removed from the queue, so a second call prints nothing.
  EXPECT_EQ(CallTexts(1, {"time"}).Printed(), "");  // shown once
  // The queue is bounded: the rest is counted.
  testing::internal::CaptureStderr();
  // Logs three texts more than the queue holds.
  std::thread flood([] {
    for (size_t i = 0; i < KivoMexFcn::ConsoleLog::kMaxQueued + 3; ++i)
      kivo::LogText(kivo::LogLevel::Error, kivo::LogStream::Err, "x\n");
  });
  flood.join();
  // The flood's standard-error copy is captured only to keep it out of the test output.
  testing::internal::GetCapturedStderr();
  const Result f = CallTexts(1, {"time"});
  // The call prints kMaxQueued texts plus one summary line whose count is the three that did not
  // fit.
  EXPECT_EQ(f.prints.size(), KivoMexFcn::ConsoleLog::kMaxQueued + 1);
  EXPECT_EQ(f.prints.back(), "kivomex: 3 more diagnostics not shown (see standard error)\n");
}

// Without a sink, standard-error texts go to standard error and standard-output texts to standard
// output, and a text without a line end gets one.
TEST(Diagnostics, TheDefaultPrintsTextsAsLinesAndASinkReceivesThem) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "warning: timestamp: %u, %d\n", 5u, 9);
  kivo::LogText(kivo::LogLevel::Error, kivo::LogStream::Err, "KivoCache::GetSegmentData - invalid stream");
  kivo::LogText(kivo::LogLevel::Info, kivo::LogStream::Out, "kv_list_elec: kivolib not initialized\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kv_list_elec: kivolib not initialized\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: timestamp: 5, 9\nKivoCache::GetSegmentData - invalid stream\n");  // each a line
  struct Seen {
    std::vector<std::pair<int, std::string>> texts;
  } seen;
  // A lambda with no captures converts to the plain function pointer the sink needs; the collected
  // texts are passed in through the context pointer.
  kv_set_log([](int level, const char* text, void* ctx) { static_cast<Seen*>(ctx)->texts.emplace_back(level, text); },
             &seen);
  testing::internal::CaptureStderr();
  kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "warning: timestamp: %u, %d\n", 5u, 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the sink replaces the default
  // The sink is cleared before any assertion, so an early return cannot leave it pointing at the
  // local Seen after the test ends.
  kv_set_log(nullptr, nullptr);
  ASSERT_EQ(seen.texts.size(), 1u);
  // The library's warning level arrives at the sink as KV_LOG_WARNING, and the text arrives
  // already formatted.
  EXPECT_EQ(seen.texts[0].first, KV_LOG_WARNING);
  EXPECT_EQ(seen.texts[0].second, "warning: timestamp: 5, 9\n");
}

// Two diagnostics one after the other are two lines, also where a message is defined
// without its line end ("...implant status" then "kv_imp: ..." used to run together).
TEST(Diagnostics, EveryTextIsALine) {
  // Pairs of text logged and text the sink receives.
  struct Case {
    std::string given, printed;
  };
  // A missing line end is added and an existing one kept; an empty text stays empty; a
  // 5000-character text is cut to 4096 characters plus a line end.
  const Case cases[] = {
      {"kv_transceiver_status: unable to read implant status", "kv_transceiver_status: unable to read implant status\n"},
      {"kv_imp: impedance overflow 3\n", "kv_imp: impedance overflow 3\n"},
      {"", ""},
      {std::string(5000, 'a'), std::string(4096, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    kv_set_log([](int, const char* text, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
               &seen);
    kivo::LogText(kivo::LogLevel::Error, kivo::LogStream::Err, c.given.c_str());
    kv_set_log(nullptr, nullptr);
    // An empty result counts as "", whether the sink was called with an empty text or not called
    // at all.
    EXPECT_EQ(seen.empty() ? std::string() : seen[0], c.printed) << c.given.substr(0, 40);
  }
  // The same line-end rule on the default path: two texts logged one after the other stay on two
  // lines on standard error.
  testing::internal::CaptureStderr();
  kivo::LogText(kivo::LogLevel::Error, kivo::LogStream::Err, "kv_transceiver_status: unable to read implant status");
  kivo::LogText(kivo::LogLevel::Error, kivo::LogStream::Err, "kv_imp: Can't access impedance control properties.\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kv_transceiver_status: unable to read implant status\nkv_imp: Can't access impedance control properties.\n");
}

}  // namespace
