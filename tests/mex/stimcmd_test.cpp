// 'stim', 'stimseq', 'trial', 'addoper', 'impedance' and 'transceiver' through the test host
// on a connection without a link: argument checks and their texts, in the order the
// commands make them. Every case here fails before anything would be written.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "StimCmdInputs.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoProperty.h"

using namespace mexhost;
using namespace mextest;
using namespace stimtest;

namespace {

// One table row for ExpectErrors: a label naming the case in failure output, a builder for the
// call's inputs, and the exact error text expected.
struct Case {
  const char* what;
  // A function rather than stored arrays, so each case's inputs are built only when ExpectErrors
  // reaches that case.
  std::function<std::vector<Array>()> inputs;
  const char* error;
};

// Every test here runs on a connection without a link; the helpers below only change the cached
// properties the commands read.
class StimCommands : public LinklessConnection {
 protected:
  // Runs each case through a one-output call and compares the raised text exactly; EXPECT rather
  // than ASSERT lets the remaining cases still run after a mismatch.
  void ExpectErrors(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const Result r = CallWith(1, c.inputs());
      EXPECT_TRUE(r.raised) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
    }
  }
  // Replaces a cached property as the instrument would report it.
  void Report(int module, int id, const std::vector<uint8_t>& payload) {
    Feed(Cache(), kivo::BuildPropertyReport(static_cast<uint8_t>(module), static_cast<uint16_t>(id), 5000,
                                            kivo::ByteView(payload.data(), payload.size())));
  }
  // Looks up where the cache keeps the global stim enable and reports a new value there; the
  // ASSERT ends the helper early if the cache has no such property.
  void SetGlobalEnable(bool on) {
    int module = 0, id = 0;
    ASSERT_TRUE(Cache().GetGlobalStimEnable(&module, &id));
    Report(module, id, kivo::KivoBool::Build(on));
  }
  // Electrode 1's front end offers a fifth resolution (20 uA) and has it selected.
  void Select20uA() {
    int module = 0, id = 0;
    const CachedProperty box = Cache().GetStimResComboBox(0, &module, &id);
    ASSERT_TRUE(box);
    // The present box is read only so that the new box keeps its first item id, or 0 when the
    // present box has none.
    const kivo::KivoComboBox old(box.View());
    // Rebuilds the box as five items with the zero-based index 4, the fifth, selected.
    Report(module, id, kivo::KivoComboBox::Build(4, old.firstItemId().value_or(0), 5));
  }
};

Array Seq(double elec, double period, double repeats, std::vector<Fields> items, const char* action = nullptr) {
  Fields f;
  f.emplace_back("elec", Double(elec));
  f.emplace_back("period", Double(period));
  f.emplace_back("repeats", Double(repeats));
  if (action) f.emplace_back("action", Text(action));
  if (!items.empty()) f.emplace_back("seq", StructArray(std::move(items)));
  return StructArray(List(std::move(f)));
}

}  // namespace

// Each case fails on a different check, so the order of the list matches the order the command
// tests its arguments.
TEST_F(StimCommands, StimArgumentsAndSettingsThatCannotBeFound) {
  ExpectErrors({
      {"no sub-command", [] { return In(Text("stim")); },
       "usage: kivomex('stim', stim_string)\n       kivomex('stim', 'enable', [0|1])\n"
       "       kivomex('stim', 'module-enable', electrode, [val])\n       kivomex('stim', 'res', electrode, [val])\n"},
      {"number as string", [] { return In(Text("stim"), Double(1)); }, "stim command requires stim parameter string"},
      {"module-enable alone", [] { return In(Text("stim"), Text("module-enable")); },
       "usage: kivomex('stim', 'module-enable', electrode, [val])"},
      {"module-enable, no stim front end", [] { return In(Text("stim"), Text("module-enable"), Double(100)); },
       "electrode 100 does not support stim"},
      {"module-enable, electrode 0", [] { return In(Text("stim"), Text("module-enable"), Double(0)); },
       "electrode 0 does not support stim"},
      {"res alone", [] { return In(Text("stim"), Text("res")); }, "usage: kivomex('stim', 'res', elec, [value 1-5]')"},
      {"res without setting", [] { return In(Text("stim"), Text("res"), Double(40)); },
       "electrode 40 does not support ADC resolution changes"},
      {"res above the items", [] { return In(Text("stim"), Text("res"), Double(1), Double(5)); },
       "Selection must be between 1 and 5"},
      {"res 0", [] { return In(Text("stim"), Text("res"), Double(1), Double(0)); }, "Selection must be between 1 and 5"},
      {"res NaN", [] { return In(Text("stim"), Text("res"), Double(1), Double(NAN)); },
       "Selection must be between 1 and 5"},
  });
}

// Reads need no link: each value comes from the cache, and in this fixture electrode 1's
// resolution reads as 1 while stim and electrode 33's module enable read as 0.
TEST_F(StimCommands, ReadsTheCachedSettings) {
  EXPECT_EQ(Values(CallTexts(1, {"stim", "enable"}).Out(0)), std::vector<double>{0});
  EXPECT_EQ(Values(Call(1, Text("stim"), Text("module-enable"), Double(33)).Out(0)), std::vector<double>{0});
  EXPECT_EQ(Values(Call(1, Text("stim"), Text("res"), Double(1)).Out(0)), std::vector<double>{1});
  SetGlobalEnable(true);
  EXPECT_EQ(Values(CallTexts(1, {"stim", "enable"}).Out(0)), std::vector<double>{1});
  // After the enable is reported on, a resolution change is refused before any write, so changes
  // need stim off first.
  const Result r = Call(1, Text("stim"), Text("res"), Double(1), Double(2));
  EXPECT_EQ(r.error, "stim must be disabled to change stim resolution, see kivomex('stim', 'enable')");
}

TEST_F(StimCommands, StimSeqChecksInTheirOrder) {
  // Builds a struct holding only the named numeric fields; the missing ones show which field the
  // command looks for first: repeats, then elec, then period.
  const auto el = [](const std::vector<std::pair<std::string, double>>& numbers) {
    return StructArray(List(Numbers(numbers)));
  };
  ExpectErrors({
      {"no input", [] { return In(Text("stimseq")); }, "usage: kivomex('stimseq', stim_cmd"},
      {"repeats missing first", [&] { return In(Text("stimseq"), el({{"period", 10}})); }, "bad repeats"},
      {"then elec", [&] { return In(Text("stimseq"), el({{"repeats", 1}, {"period", 10}})); }, "bad elec"},
      {"then period", [&] { return In(Text("stimseq"), el({{"repeats", 1}, {"elec", 1}})); }, "bad period"},
      {"repeats 0", [] { return In(Text("stimseq"), Seq(1, 10, 0, List())); }, "invalid repeats. Must be 1 or greater."},
      {"repeats 4096", [] { return In(Text("stimseq"), Seq(1, 10, 4096, List())); },
       "invalid repeats. Must be less than 4096."},
      {"repeats -1", [] { return In(Text("stimseq"), Seq(1, 10, -1, List())); }, "invalid repeats. Must be less than 4096."},
      {"repeats checked before elec", [] { return In(Text("stimseq"), Seq(900, 10, 0, List())); },
       "invalid repeats. Must be 1 or greater."},
      {"elec 514", [] { return In(Text("stimseq"), Seq(514, 10, 1, List())); }, "invalid electrode IDs."},
      {"elec 0", [] { return In(Text("stimseq"), Seq(0, 10, 1, List())); }, "invalid electrode IDs."},
      {"period 0.9", [] { return In(Text("stimseq"), Seq(1, 0.9, 1, List())); }, "invalid period. Must be 1 or greater."},
      {"period beyond the header's 16 bits", [] { return In(Text("stimseq"), Seq(1, 65536, 1, List())); },
       "invalid period. Must be less than 65536."},
      {"text repeats",
       [] {
         // Every field is present and in range except that repeats is text, so only the type check
         // can fail.
         Fields f;
         f.emplace_back("elec", Double(1));
         f.emplace_back("period", Double(10));
         f.emplace_back("repeats", Text("1"));
         return In(Text("stimseq"), StructArray(List(std::move(f))));
       },
       "invalid repeats. Must be numeric."},
      {"unknown action", [] { return In(Text("stimseq"), Seq(1, 10, 1, List(), "later")); },
       "invalid action string.  Must be one of 'immed', 'curcyc', 'allcyc', 'trigger', or 'at-time'"},
      {"length 1.5", [] { return In(Text("stimseq"), Seq(1, 100, 1, List(Item(1.5, 0, 1)))); },
       "stim seq item [1]: 'length' field [1.500000] is invalid - (must be an integer)"},
      {"length 0", [] { return In(Text("stimseq"), Seq(1, 100, 1, List(Item(0, 0, 1)))); }, "length must be > 0"},
      {"pol 2 in the second item", [] { return In(Text("stimseq"), Seq(1, 100, 1, List(Item(1, 0, 1), Item(1, 2, 1)))); },
       "stim seq item [2]: 'pol' field [2.000000] is invalid - (must be the integer 0 or 1)"},
      {"ampl 101 with a resolution setting", [] { return In(Text("stimseq"), Seq(3, 100, 1, List(Item(1, 0, 101)))); },
       "stim seq item [1]: 'ampl' field [101.000000] is invalid - (must be an integer from 0 through 100)"},
      {"ampl 128 without one", [] { return In(Text("stimseq"), Seq(40, 100, 1, List(Item(1, 0, 128)))); },
       "stim seq item [1]: 'ampl' field [128.000000] is invalid - (must be an integer from 0 through 127)"},
      {"enable 2", [] { return In(Text("stimseq"), Seq(40, 100, 1, List(Item(1, 0, 127, 2)))); },
       "stim seq item [1]: 'enable' field [2.000000] is invalid - (must be the integer 0 or 1)"},
      {"fs before ampSelect", [] { return In(Text("stimseq"), Seq(40, 100, 1, List(Item(1, 0, 1, 1, 2, 2)))); },
       "stim seq item [1]: 'fs' (a.k.a. fast settle) field [2.000000] is invalid - (must be the integer 0 or 1)"},
      {"ampSelect 0.5", [] { return In(Text("stimseq"), Seq(40, 100, 1, List(Item(1, 0, 1, 1, 0.5)))); },
       "stim seq item [1]: 'ampSelect' field [0.500000] is invalid - (must be the integer 0 or 1)"},
      {"delay 32", [] { return In(Text("stimseq"), Seq(40, 100, 1, List(Item(1, 0, 1, 1, 0, 0, 32)))); },
       "stim seq item [1]: 'delay' field [32.000000] is invalid - (must be an integer from 0 through 31)"},
      {"negative field before any value check", [] { return In(Text("stimseq"), Seq(1, 100, 1, List(Item(1.5, 0, -1)))); },
       "sequence fields must be >= 0"},
      {"text field",
       [] {
         // The item is valid except for a text value in one field, which gives the type error
         // instead of a range error.
         Fields it = Item(1, 0, 1);
         it[6].second = Text("0");
         return In(Text("stimseq"), Seq(1, 100, 1, List(std::move(it))));
       },
       "sequence fields must be numeric"},
      {"missing delay",
       [] {
         // Dropping the item's last field yields "bad delay", so the delay field is the one looked
         // up last.
         Fields it = Item(1, 0, 1);
         it.pop_back();
         return In(Text("stimseq"), Seq(1, 100, 1, List(std::move(it))));
       },
       "bad delay"},
      {"lengths one past the period", [] { return In(Text("stimseq"), Seq(1, 10, 1, List(Item(6, 0, 1), Item(5, 0, 1)))); },
       "Total sequence duration must be less than period."},
      {"a later element fails", [] {
         return In(Text("stimseq"),
                   StructArray(List(Numbers({{"elec", 1}, {"period", 10}, {"repeats", 1}}),
                                    Numbers({{"elec", 2}, {"period", 10}, {"repeats", 0}}))));
       },
       "invalid repeats. Must be 1 or greater."},
  });
  // Switches electrode 1 to 20 uA, after which its amplitude limit falls from 100 to 75.
  Select20uA();
  // Both cases use electrode 1; in the second, ampl 75 is within the 20 uA limit, but the length
  // of 3 is not less than the period of 2, so only the duration check fails.
  ExpectErrors({
      {"ampl 76 at 20 uA", [] { return In(Text("stimseq"), Seq(1, 100, 1, List(Item(1, 0, 76)))); },
       "stim seq item [1]: 'ampl' field [76.000000] is invalid - (must be an integer from 0 through 75 when stim res. "
       "is 20 uA)"},
      {"75 passes at 20 uA, the sum does not", [] { return In(Text("stimseq"), Seq(1, 2, 1, List(Item(3, 0, 75)))); },
       "Total sequence duration must be less than period."},
  });
}

// On this connection addoper is refused whether or not an id follows.
TEST_F(StimCommands, RecordingCommandsOutsideTheirSetting) {
  ExpectErrors({
      {"addoper on the instrument link", [] { return In(Text("addoper")); }, "addoper is only valid for TCP networks"},
      {"addoper with an id", [] { return In(Text("addoper"), Double(130)); }, "addoper is only valid for TCP networks"},
  });
}

// The usage texts are shared by several cases, so each is built once; "enable, three numbers"
// shows that a leading number is taken as the enable form.
TEST_F(StimCommands, ImpedanceAndTransceiverArguments) {
  const char* commandUsage =
      "usage: kivomex('transceiver', 'command', front end index, command, [data])\n       front end index is 1-16\n"
      "       command is the command register word\n       data are the command data\n";
  const char* usage =
      "usage: kivomex('transceiver', COMMAND, [args]...)\n       COMMAND can be one of 'enable', 'status', or "
      "'command'\n";
  const char* enableUsage =
      "usage: kivomex('transceiver', 'enable', front end index [1-16],\n      enable_flag [1 enable or 0 disable])";
  ExpectErrors({
      {"impedance alone", [] { return In(Text("impedance")); }, "usage: kivomex('impedance', elec[1-512])"},
      {"impedance empty", [] { return In(Text("impedance"), Row({})); }, "usage: kivomex('impedance', elec[1-512])"},
      {"impedance two inputs", [] { return In(Text("impedance"), Double(1), Double(2)); },
       "usage: kivomex('impedance', elec[1-512])"},
      {"transceiver alone", [] { return In(Text("transceiver")); }, usage},
      {"front end 0.9", [] { return In(Text("transceiver"), Double(0.9)); }, usage},
      {"enable alone", [] { return In(Text("transceiver"), Text("enable")); }, enableUsage},
      {"enable, three numbers", [] { return In(Text("transceiver"), Double(3), Double(1), Double(1)); }, enableUsage},
      {"enable 17", [] { return In(Text("transceiver"), Text("enable"), Double(17)); }, "front end index out of range"},
      {"number form 17", [] { return In(Text("transceiver"), Double(17), Double(0)); }, "front end index out of range"},
      {"status alone", [] { return In(Text("transceiver"), Text("status")); },
       "usage: kivomex('transceiver', 'status', front end index)\n       front end index is 1-16\n"},
      {"status 17", [] { return In(Text("transceiver"), Text("status"), Double(17)); }, "front end index out of range"},
      {"command short", [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5)); }, commandUsage},
      {"command front end 0",
       [] { return In(Text("transceiver"), Text("command"), Double(0), Double(5), Row({})); },
       "front end index out of range"},
      {"command word 65536",
       [] { return In(Text("transceiver"), Text("command"), Double(2), Double(65536), Row({})); },
       "data format of command word incorrect in conversion"},
      {"command word 5.5", [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5.5), Row({})); },
       "data format of command word incorrect in conversion"},
      {"33 data words",
       [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5), Row(std::vector<double>(33, 0))); },
       "too much data supplied"},
      {"two rows",
       [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5), Doubles(2, 2, {1, 2, 3, 4})); },
       "data format incorrect"},
      {"word 70000", [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5), Row({1, 70000})); },
       "data format incorrect in conversion"},
      {"word -1", [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5), Row({-1})); },
       "data format incorrect in conversion"},
      {"struct data", [] { return In(Text("transceiver"), Text("command"), Double(2), Double(5), Struct({})); },
       "conversion from data type is not yet implemented"},
      // uint16 is let through for the data words only.
      {"uint16 front end", [] { return In(Text("transceiver"), Text("status"), Numeric(mxUINT16_CLASS, {1})); },
       "all numeric inputs must be doubles"},
      {"uint16 command word",
       [] {
         return In(Text("transceiver"), Text("command"), Double(2), Numeric(mxUINT16_CLASS, {5}),
                   Numeric(mxUINT16_CLASS, {1}));
       },
       "all numeric inputs must be doubles"},
      {"uint16 in another command", [] { return In(Text("time"), Numeric(mxUINT16_CLASS, {1})); },
       "all numeric inputs must be doubles"},
  });
}

// A transceiver call first prints its name; with an unknown sub-command and no output requested,
// it raises nothing and returns nothing.
TEST_F(StimCommands, TransceiverPrintsItsNameAndTheCommandInputs) {
  Result r = CallTexts(0, {"transceiver", "foo"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Printed(), "Transceiver\n");
  EXPECT_EQ(r.Out(0), nullptr);

  // The inputs are printed before the command word is checked, so the listing still appears when
  // 65536 is rejected; of the uint16 data only the first value, 7, is listed.
  r = Call(1, Text("transceiver"), Text("command"), Double(2), Double(65536), Numeric(mxUINT16_CLASS, {7, 8}));
  EXPECT_EQ(r.Printed(), "Transceiver\n0. command\n1. 2\n2. 65536\n3. 7\n");
  EXPECT_EQ(r.error, "data format of command word incorrect in conversion");
}
