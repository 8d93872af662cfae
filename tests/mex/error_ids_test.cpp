// What a failing command tells a script: the identifier and the exact text of representative
// failures of every kind, and inputs read as a MATLAB user means them (a row and a column
// are the same list; a text, a struct or an electrode the instrument lacks is refused,
// never read as character codes, clamped or skipped). Through the test host, on a cache
// primed with the simulated instrument's configuration and no link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "StimCmdInputs.h"
#include "kivolib.h"
#include "network/ConfigBuffer.h"

using namespace mexhost;
using namespace mextest;
using stimtest::CallWith;
using stimtest::In;

namespace {

// Expected usage text for a 'cont' call with too few inputs, and also for 'cont' and 'cont-adc'
// calls given a text or struct where a number belongs. It is one constant so that both tests
// compare against identical text.
const char kCont[] = "usage: kivomex('cont', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])";
// Expected text for each 'signal' call that has a text where the electrode list or a value
// belongs, across three different argument positions.
const char kSignal[] = "usage: kivomex('signal', elec, [stream, [value (0|1))] ])";

// One expected failure. `what` labels the assertion messages, `inputs` are passed to the command
// as given, and `id` and `error` must match the raised identifier and text exactly. `nlhs`
// defaults to one output; the cases that need two outputs set it to 2.
struct Case {
  const char* what;
  std::vector<Array> inputs;
  const char* id;
  const char* error;
  int nlhs = 1;
};

// Each test runs against the linkless cache primed with the simulated configuration. The fixture
// records the configuration ring's committed position so a test can later show that it published
// nothing.
class ErrorIds : public LinklessConnection {
 protected:
  void SetUp() override {
    LinklessConnection::SetUp();
    // The mark is taken after the base set-up, so anything that set-up publishes is not counted as
    // sent by the test.
    mark_ = kivo::CurrentSession()->Ring().Committed();
  }
  // Nothing was published to the instrument since the test began.
  bool NothingSent() const { return kivo::CurrentSession()->Ring().Committed() == mark_; }

  // Runs every case through the host in order, in one shared loop. Each expectation streams
  // `what`, so a mismatch names the case, and a failing case does not stop the ones after it.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const Result r = CallWith(c.nlhs, c.inputs);
      EXPECT_TRUE(r.raised) << c.what;
      EXPECT_EQ(r.errorId, c.id) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
      // A raised command must also leave its first output unassigned, so a script never receives a
      // partial result alongside the error.
      EXPECT_EQ(r.Out(0), nullptr) << c.what;
    }
  }

  // Ring position recorded at set-up; zero until SetUp runs.
  uint64_t mark_ = 0;
};

// Covers every identifier: usage, badArgument, notFound and timeout are checked while the cache is
// healthy. refused and closed come afterwards, because the packets that cause them change what
// every later command does.
TEST_F(ErrorIds, EachKindOfFailureCarriesItsIdentifier) {
  std::vector<Case> cases;
  cases.push_back({"unknown command", In(Text("nosuch")), "kivomex:usage", "kivomex command string 'nosuch' not recognized"});
  cases.push_back({"cont arity", In(Text("cont"), Double(1), Double(100)), "kivomex:usage", kCont});
  cases.push_back({"filter sub-command", In(Text("filter"), Text("show")), "kivomex:usage",
                   "filter string must be 'set', 'list', or 'custom'"});
  cases.push_back({"fastsettle type", In(Text("fastsettle"), Text("foo"), Double(1)), "kivomex:usage",
                   "invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'),...')"});
  // An int8, a logical and a cell each give their own text under the same badArgument identifier,
  // so a script can tell the three mistakes apart by message.
  cases.push_back({"int8 input", In(Text("time"), Numeric(mxINT8_CLASS, {1})), "kivomex:badArgument",
                   "all numeric inputs must be doubles"});
  cases.push_back({"logical input", In(Text("time"), Logical(true)), "kivomex:badArgument", "convert logical inputs to double"});
  cases.push_back({"cell input", In(Text("time"), EmptyCell()), "kivomex:badArgument",
                   "kivomex inputs must be of types char, double, or struct"});
  cases.push_back({"digout output 6", In(Text("digout"), Double(6), Double(1)), "kivomex:badArgument", "invalid output."});
  cases.push_back({"filter selection 0", In(Text("filter"), Text("list"), Double(1), Text("spike"), Double(0)),
                   "kivomex:badArgument", "Invalid selection"});
  cases.push_back({"cont unknown electrode", In(Text("cont"), Double(99999), Double(100), Text("raw")), "kivomex:notFound",
                   "electrode 99999 not found"});
  cases.push_back({"cont unknown stream", In(Text("cont"), Double(1), Double(100), Text("nosuch")), "kivomex:notFound",
                   "invalid stream type.  Streams may be found with 'signal' command"});
  // The message reports the electrode as 2 although the input was 3.
  cases.push_back({"signal unknown stream", In(Text("signal"), Double(3), Text("nosuch")), "kivomex:notFound",
                   "stream nosuch not found for electrode 2"});
  cases.push_back({"filter unknown type", In(Text("filter"), Text("list"), Double(1), Text("notch")), "kivomex:notFound",
                   "Invalid filter."});
  // Asks for two outputs, which is how the spike failure with this text is reached.
  cases.push_back({"spike unknown electrode", In(Text("spike"), Double(99999)), "kivomex:notFound",
                   "Invalid electrode specified.", 2});
  // Confirmed writes that no instrument echoes (1 s each).
  cases.push_back({"signal write unconfirmed", In(Text("signal"), Double(1), Text("raw"), Double(1)), "kivomex:timeout",
                   "failed to set property"});
  cases.push_back({"filter set unconfirmed", In(Text("filter"), Text("set"), Double(1), Text("spike"), Double(1)),
                   "kivomex:timeout", "failed to set selection"});
  // Checked before the fatal packet is fed, since that packet would end the next command run.
  Check(cases);

  // The instrument's fatal message ends the next command.
  Feed(Cache(), ErrorPacket(6, 1, "fatal one"));
  // An immediately invoked lambda builds the one-case vector that Check takes.
  Check([] {
    std::vector<Case> v;
    v.push_back({"fatal instrument message", In(Text("time")), "kivomex:refused", "fatal one"});
    return v;
  }());

  // A configuration change closes the connection.
  Feed(Cache(), SamplesFromUnknownModule());
  // After the unknown-module samples, a plain 'time' fails with closed rather than running.
  Check([] {
    std::vector<Case> v;
    v.push_back({"configuration changed", In(Text("time")), "kivomex:closed",
                 "TAVU configuration changed.  Please restart kivomex."});
    return v;
  }());
}

// Shuts the network down and reopens it with Open(0), so the cache holds a configuration that is
// not complete.
TEST_F(ErrorIds, AnIncompleteConfigurationIsNotConnected) {
  Oper::NetworkShutdown();
  Open(0);
  // ASSERT rather than EXPECT: if the cache is not in status 1, the call below would test a
  // different state, so the test stops here.
  ASSERT_EQ(Cache().GetStatus(), 1);
  // CallTexts passes plain strings as char inputs; 'time' needs nothing but a connection.
  const Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.errorId, "kivomex:notConnected");
  EXPECT_EQ(r.error, "could not find TAVU");
}

// Texts and structs where numbers are meant are refused with the command's own usage line
// (never read as character codes: '100' is not 49 ms), and electrodes the instrument does
// not have are refused by number. Nothing reaches the instrument.
TEST_F(ErrorIds, InputsReadAsMatlabUsersMeanThem) {
  // Short names for the two identifiers this test expects, so the long case list stays readable.
  const char* bad = "kivomex:badArgument";
  const char* absent = "kivomex:notFound";
  std::vector<Case> cases;
  cases.push_back({"cont duration text", In(Text("cont"), Double(1), Text("100"), Text("raw")), bad, kCont});
  cases.push_back({"cont electrodes text", In(Text("cont"), Text("a"), Double(100), Text("raw")), bad, kCont});
  // The text sits in the fifth position, wanted_time, after valid electrode, duration and stream
  // inputs, so only that position is being tested.
  cases.push_back({"cont wanted time text", In(Text("cont"), Double(1), Double(100), Text("raw"), Text("0")), bad, kCont});
  // An empty struct in place of the electrodes for 'cont-adc' gets the same usage line as 'cont'.
  cases.push_back({"cont-adc electrodes struct", In(Text("cont-adc"), Struct({}), Double(100), Text("raw")), bad, kCont});
  cases.push_back({"spike electrodes text", In(Text("spike"), Text("1")), bad,
                   "usage: [count, times, wfs] = kivomex('spike', elec [1-512])"});
  cases.push_back({"stimdata kind text", In(Text("stimdata"), Double(1), Text("0")), bad,
                   "usage: [count, times, wfs] = kivomex('stimdata', elec [1-512])"});
  cases.push_back({"signal electrodes text", In(Text("signal"), Text("1"), Text("raw"), Double(1)), bad, kSignal});
  cases.push_back({"signal values text", In(Text("signal"), Double(1), Text("raw"), Text("1")), bad, kSignal});
  cases.push_back({"signal digin value text", In(Text("signal"), Text("digin"), Text("1")), bad, kSignal});
  cases.push_back({"spike-thresh lower text", In(Text("spike-thresh"), Double(1), Text("-50")), bad,
                   "usage: [lower, upper] = kivomex('spike-thresh', elec (1-512), [lower [, upper]])"});
  cases.push_back({"filter list electrode text", In(Text("filter"), Text("list"), Text("1")), bad,
                   "usage: kivomex('filter', 'list', elec, [filter type [, select] ])"});
  cases.push_back({"filter set selection text", In(Text("filter"), Text("set"), Double(1), Text("spike"), Text("1")), bad,
                   "usage: kivomex('filter', 'set', elec, filter type, select)"});
  cases.push_back({"digout values text", In(Text("digout"), Double(1), Text("1")), bad,
                   "usage: kivomex('digital', outputs, values)"});
  cases.push_back({"digin bit-change value text", In(Text("digin"), Text("bit-change"), Text("0")), bad,
                   "usage: kivomex('digin', 'bit-change', [value (0|1)])"});
  cases.push_back({"fastsettle electrode text", In(Text("fastsettle"), Text("stim"), Text("1")), bad,
                   "usage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')"});
  cases.push_back({"adc2phys value text", In(Text("adc2phys"), Double(1), Text("2")), bad,
                   "usage: kivomex('adc2phys', elec, [value 1-3]')"});
  cases.push_back({"lowcorner electrodes text", In(Text("lowcorner"), Text("1")), bad,
                   "usage: kivomex('lowcorner', elec(s), [value 1-8]')"});
  // The whole multi-line 'stim' usage block, including its trailing newline, is the expected text,
  // not just the line for 'enable'.
  cases.push_back({"stim enable value text", In(Text("stim"), Text("enable"), Text("1")), bad,
                   "usage: kivomex('stim', stim_string)\n"
                   "       kivomex('stim', 'enable', [0|1])\n"
                   "       kivomex('stim', 'module-enable', electrode, [val])\n"
                   "       kivomex('stim', 'res', electrode, [val])\n"});
  cases.push_back({"stim res electrode text", In(Text("stim"), Text("res"), Text("1")), bad,
                   "usage: kivomex('stim', 'res', elec, [value 1-5]')"});
  cases.push_back({"stim module-enable value text", In(Text("stim"), Text("module-enable"), Double(1), Text("1")), bad,
                   "usage: kivomex('stim', 'module-enable', electrode, [val])"});
  cases.push_back({"stim calib electrode text", In(Text("stim"), Text("calib"), Text("1")), bad,
                   "usage: kivomex('stim', 'calib', elec, table')"});
  cases.push_back({"stimseq text", In(Text("stimseq"), Text("elec")), bad, "usage: kivomex('stimseq', stim_cmd"});
  cases.push_back({"impedance electrodes text", In(Text("impedance"), Text("1")), bad,
                   "usage: kivomex('impedance', elec[1-512])"});
  cases.push_back({"transceiver status text", In(Text("transceiver"), Text("status"), Text("1")), bad,
                   "usage: kivomex('transceiver', 'status', front end index)\n       front end index is 1-16\n"});
  // Every field of the custom filter struct is well formed except numStages, which is a text. The
  // sos field is a 1x6 row of doubles, so the refusal can only be about numStages, and the message
  // names that field.
  cases.push_back({"sos field text", In(Text("filter"), Text("custom"), Double(33), Text("spike"), Struct([] {
                     std::vector<std::pair<std::string, Array>> f;
                     f.emplace_back("label", Text("mine"));
                     for (const char* n : {"center", "lowCutoff", "highCutoff", "centerOrder", "lowOrder", "highOrder"})
                       f.emplace_back(n, Double(1));
                     f.emplace_back("numStages", Text("1"));
                     f.emplace_back("sos", Doubles(1, 6, {1, 1, 1, 1, 1, 1}));
                     return f;
                   }())),
                   bad, "invalid sos struct: numStages"});
  // The 'trial' cases fill each earlier argument with an empty row, so the text or struct lands in
  // exactly one position. Text in the 4th position tests stop_time, the 5th auto_incr, the 6th
  // incr_num and the 7th operator.
  const char kTrial[] = "usage: kivomex('trial', status, filebase, stop_time, auto_incr, incr_num, operator)";
  cases.push_back({"trial stop time text", In(Text("trial"), Row({}), Row({}), Text("5")), bad, kTrial});
  cases.push_back({"trial auto increment text", In(Text("trial"), Row({}), Row({}), Row({}), Text("0")), bad, kTrial});
  cases.push_back({"trial increment number text", In(Text("trial"), Row({}), Row({}), Row({}), Row({}), Text("9")), bad, kTrial});
  cases.push_back({"trial operator text",
                   In(Text("trial"), Row({}), Row({}), Row({}), Row({}), Row({}), Text("131")), bad, kTrial});
  cases.push_back({"trial stop time struct", In(Text("trial"), Row({}), Row({}), Struct({})), bad, kTrial});
  cases.push_back({"addoper id text", In(Text("addoper"), Text("130")), bad, "usage: kivomex('addoper' [, operator id])"});

  // Electrodes the instrument does not have.
  cases.push_back({"impedance 99999", In(Text("impedance"), Double(99999)), absent, "electrode 99999 not found"});
  // Zero is refused the same way as a number far above the range.
  cases.push_back({"impedance 0", In(Text("impedance"), Double(0)), absent, "electrode 0 not found"});
  cases.push_back({"filter list electrode", In(Text("filter"), Text("list"), Double(99999)), absent,
                   "electrode 99999 not found"});
  cases.push_back({"filter set electrode", In(Text("filter"), Text("set"), Double(99999), Text("spike"), Double(1)), absent,
                   "electrode 99999 not found"});
  cases.push_back({"filter custom electrode", In(Text("filter"), Text("custom"), Double(99999), Text("spike"), Struct({})),
                   absent, "electrode 99999 not found"});
  // One unknown electrode fails the whole list, and the message names that electrode rather than
  // skipping it.
  cases.push_back({"signal electrode in a list", In(Text("signal"), Row({1, 99999}), Text("raw")), absent,
                   "electrode 99999 not found"});
  // The same check with a 2x1 column, so column input is validated just like a row.
  cases.push_back({"cont column with an unknown electrode", In(Text("cont"), Doubles(2, 1, {1, 99999}), Double(10), Text("raw")),
                   absent, "electrode 99999 not found"});
  // The text differs from command to command; each command's own message is pinned here exactly.
  cases.push_back({"spike-thresh electrode", In(Text("spike-thresh"), Double(99999)), absent, "electrode not found"});
  cases.push_back({"spike count electrode", In(Text("spike"), Double(99999)), absent,
                   "GetSegmentCountByElecCould not find electrode"});
  cases.push_back({"stimdata electrode", In(Text("stimdata"), Double(99999)), absent,
                   "Invalid electrode specified.", 2});
  cases.push_back({"fastsettle electrode", In(Text("fastsettle"), Text("stim"), Double(99999)), absent,
                   "invalid electrode - 99999"});
  cases.push_back({"adc2phys electrode", In(Text("adc2phys"), Double(99999)), absent,
                   "electrode 99999 does not support ADC resolution changes"});
  cases.push_back({"stim res electrode", In(Text("stim"), Text("res"), Double(99999)), absent,
                   "electrode 99999 does not support ADC resolution changes"});
  cases.push_back({"stim module-enable electrode", In(Text("stim"), Text("module-enable"), Double(99999)), absent,
                   "electrode 99999 does not support stim"});
  cases.push_back({"stim calib read electrode", In(Text("stim"), Text("calib"), Double(99999)), absent,
                   "electrode 99999 not found"});
  cases.push_back({"stim start-calib electrode", In(Text("stim"), Text("start-calib"), Double(99999)), absent,
                   "electrode 99999 does not support stim calibration"});
  // Numbers past the 32-bit range never wrap onto a real electrode (2^32 + 1 is not 1).
  const double past = 4294967297.0;
  // Reported as 2147483647, the largest signed 32-bit value, not as 1, so no real electrode is
  // addressed.
  cases.push_back({"cont electrode past 32 bits", In(Text("cont"), Double(past), Double(10), Text("raw")), absent,
                   "electrode 2147483647 not found"});
  cases.push_back({"filter list electrode past 32 bits", In(Text("filter"), Text("list"), Double(past)), absent,
                   "electrode 2147483647 not found"});
  // Within a 'stimseq' struct, the oversized electrode is a badArgument with its own text, not a
  // notFound.
  cases.push_back({"stimseq electrode past 32 bits",
                   In(Text("stimseq"), stimtest::StructArray(stimtest::List(stimtest::Numbers(
                                           {{"elec", past}, {"period", 100}, {"repeats", 1}})))),
                   bad, "invalid electrode IDs."});
  // 2^32 would wrap to operator 0; instead the lookup fails with 'could not find operator'.
  cases.push_back({"trial operator past 32 bits",
                   In(Text("trial"), Row({}), Row({}), Row({}), Row({}), Row({}), Double(4294967296.0)), absent,
                   "could not find operator"});
  // Every case above must also leave the first output empty.
  Check(cases);
  // 'lowcorner' with the oversized electrode does not raise. It warns once, quoting the number in
  // full as given.
  const Result corner = CallWith(1, In(Text("lowcorner"), Double(past), Double(2)));
  EXPECT_FALSE(corner.raised) << corner.error;
  EXPECT_EQ(corner.warnings, std::vector<std::string>{"Electrode ID 4294967297 is invalid"});
  // Checked once after all the cases and the lowcorner call, so it covers every refusal in this
  // test.
  EXPECT_TRUE(NothingSent());
}

// A row and a column of electrodes are the same list, for every command that takes one.
TEST_F(ErrorIds, RowsAndColumnsOfElectrodesGiveTheSameResult) {
  // Three electrode numbers, so a column and a row differ in shape but not in content.
  const std::vector<double> electrodes = {1, 2, 33};
  // Each call builds a fresh array, because every case's builder takes its Array by value and
  // moves it into the inputs.
  const auto row = [&] { return Row(electrodes); };
  const auto column = [&] { return Doubles(electrodes.size(), 1, electrodes); };
  // Each entry wraps the electrode array in that command's other inputs, so the row and column
  // calls differ only in shape.
  const struct {
    const char* what;
    std::function<std::vector<Array>(Array)> inputs;
  } cases[] = {
      {"cont", [](Array e) { return In(Text("cont"), std::move(e), Double(5), Text("raw")); }},
      {"cont-adc", [](Array e) { return In(Text("cont-adc"), std::move(e), Double(5), Text("raw")); }},
      {"spike counts", [](Array e) { return In(Text("spike"), std::move(e)); }},
      {"signal enables", [](Array e) { return In(Text("signal"), std::move(e), Text("raw")); }},
      {"spike-thresh", [](Array e) { return In(Text("spike-thresh"), std::move(e)); }},
      {"lowcorner", [](Array e) { return In(Text("lowcorner"), std::move(e)); }},
  };
  for (const auto& c : cases) {
    // Both calls must succeed before comparing, and their outputs must match in rows, columns and
    // values.
    const Result a = CallWith(1, c.inputs(row()));
    const Result b = CallWith(1, c.inputs(column()));
    ASSERT_FALSE(a.raised) << c.what << ": " << a.error;
    ASSERT_FALSE(b.raised) << c.what << ": " << b.error;
    EXPECT_EQ(Rows(a.Out(0)), Rows(b.Out(0))) << c.what;
    EXPECT_EQ(Cols(a.Out(0)), Cols(b.Out(0))) << c.what;
    EXPECT_EQ(Values(a.Out(0)), Values(b.Out(0))) << c.what;
  }
  // One row per electrode for a window, whichever way the list was given.
  const Result window = CallWith(1, In(Text("cont"), column(), Double(5), Text("raw")));
  EXPECT_EQ(Rows(window.Out(0)), electrodes.size());
}

// A stimulation text with a key the parser does not know is refused whole, naming the key:
// the global enable is not touched and no train is sent (kivolib's kv_stim_string alike).
TEST_F(ErrorIds, StimulationTextWithAnUnknownKeySendsNothing) {
  // Stderr is captured to show the parse message is printed exactly once, not once per parse.
  testing::internal::CaptureStderr();
  // No outputs requested; the 'amp' key comes after otherwise valid keys, yet the text is still
  // refused whole.
  const Result r = CallTexts(0, {"stim", "Elect=1;TL=100;Freq=200;Dur=0.2;amp=10;TD=0"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid param: amp\n");  // parsed once
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.errorId, "kivomex:badArgument");
  EXPECT_EQ(r.error, "Invalid param: amp");
  testing::internal::CaptureStderr();
  // The same kind of refusal straight through kivolib returns 2 and sets the argument error code
  // along with the text naming the key.
  EXPECT_EQ(kv_stim_string("Elect=1,2;Amp=10,10;Freqq=200,200"), 2);
  EXPECT_EQ(kv_last_error(), KV_ERR_ARGUMENT);
  EXPECT_STREQ(kv_last_error_text(), "Invalid param: Freqq");
  // The library's printed message is read only to release the capture; its content is not checked
  // here.
  testing::internal::GetCapturedStderr();
  // Neither the command nor the direct library call published anything to the instrument.
  EXPECT_TRUE(NothingSent());
}

}  // namespace
