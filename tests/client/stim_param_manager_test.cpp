// Stimulation parameter strings: grammar, validation, header and control words.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/StimParamManager.h"

namespace {

using Words = std::vector<uint32_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Parses `text` and returns what it printed on standard error.
std::string ParseErr(const char* text, StimParamManager** out = nullptr) {
  CaptureStderr();
  auto* m = new StimParamManager(text);
  std::string err = GetCapturedStderr();
  if (out != nullptr) {
    *out = m;
  } else {
    delete m;
  }
  return err;
}

TEST(StimParamManager, ParsesTheDocumentedExample) {
  const StimParamManager m("Elect=1,2;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0");
  ASSERT_EQ(m.Size(), 2u);
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(m.GetElecList(), (std::vector<int>{0, 1}));
  for (unsigned i = 0; i < 2; ++i) {
    const BiPhasePulseTrain& t = m.GetTrains()[i];
    EXPECT_EQ(t.electrode, static_cast<int>(i) + 1);
    EXPECT_EQ(t.trainLength, 100000.0);
    EXPECT_EQ(t.frequency, 200.0);
    EXPECT_EQ(t.cathodicDuration, 200.0);
    EXPECT_EQ(t.anodicDuration, 200.0);
    EXPECT_EQ(t.cathodicAmplitude, 10.0);
    EXPECT_EQ(t.anodicAmplitude, 10.0);
    EXPECT_EQ(t.polarity, 1);
    EXPECT_EQ(m.GetTAVUControlWord(i), 0x00096014u);  // period 150 ticks, 20 pulses
    EXPECT_EQ(m.GetStimCmd(i), (Words{0x0006A00Au, 0x0002A000u, 0x0006A08Au}));
    EXPECT_EQ(m.GetPeriod(i), 5);
    EXPECT_EQ(m.GetTrainLength(i), 100000);
  }
  EXPECT_EQ(m.GetMaxTrainLength(), 100000);
}

TEST(StimParamManager, StatementCountsAndKeys) {
  {  // one frequency for two trains: skipped, the trains stay invalid
    const StimParamManager m("Elect=1,2;Freq=100");
    ASSERT_EQ(m.Size(), 2u);
    EXPECT_EQ(m.GetTrains()[0].frequency, 0.0);
    EXPECT_EQ(m.GetTrains()[1].frequency, 0.0);
    EXPECT_FALSE(m.IsValid());
  }
  {  // the first statement with values fixes the count
    const StimParamManager m("Freq=100;Elect=3");
    ASSERT_EQ(m.Size(), 1u);
    EXPECT_EQ(m.GetTrains()[0].frequency, 100.0);
    EXPECT_EQ(m.GetElecID(0), 2);
  }
  {  // blanks are removed everywhere
    const StimParamManager a("Elect = 5 ; Freq = 50");
    ASSERT_EQ(a.Size(), 1u);
    EXPECT_EQ(a.GetTrains()[0].electrode, 5);
    EXPECT_EQ(a.GetTrains()[0].frequency, 50.0);
  }
  {  // a statement without '=' or without values does not fix the count
    const StimParamManager m("Elect;Elect==4;;Elect=7,8,;TL=1,2=3");
    ASSERT_EQ(m.Size(), 2u);  // trailing ',' adds nothing; parts after the second '=' ignored
    EXPECT_EQ(m.GetTrains()[1].electrode, 8);
    EXPECT_EQ(m.GetTrains()[0].trainLength, 1000.0);
    EXPECT_EQ(m.GetTrains()[1].trainLength, 2000.0);
  }
  {  // an empty value between commas counts as a value (0)
    const StimParamManager m("Elect=1,,2");
    ASSERT_EQ(m.Size(), 3u);
    EXPECT_EQ(m.GetTrains()[1].electrode, 0);
  }
}

TEST(StimParamManager, UnknownKeysArePrintedOncePerValue) {
  StimParamManager* m = nullptr;
  EXPECT_EQ(ParseErr("elect=5", &m), "Invalid param: elect\n");  // keys are case-sensitive
  ASSERT_EQ(m->Size(), 1u);
  EXPECT_EQ(m->GetTrains()[0].electrode, 0);
  EXPECT_FALSE(m->IsValid());
  delete m;

  EXPECT_EQ(ParseErr("Elect=1,2;Foo=1,2;Bar=1"), "Invalid param: Foo\nInvalid param: Foo\n");
  // Only blanks are removed: a tab stays part of the key.
  EXPECT_EQ(ParseErr("\tElect=5"), "Invalid param: \tElect\n");
  EXPECT_EQ(ParseErr("Elect=1;TL=2"), "");
}

TEST(StimParamManager, ValueConversions) {
  const StimParamManager m(
      "Elect=\t12x;Freq=2.5e1Hz;TL=.5;CathDur=0.1;AnodDur=1e-1;CathAmp=7.9;AnodAmp=+3;"
      "TD=0.05;FS=0.2;PL=-4");
  ASSERT_EQ(m.Size(), 1u);
  const BiPhasePulseTrain& t = m.GetTrains()[0];
  EXPECT_EQ(t.electrode, 12);
  EXPECT_EQ(t.frequency, 25.0);
  EXPECT_EQ(t.trainLength, 500.0);
  EXPECT_EQ(t.cathodicDuration, 100.0);
  EXPECT_EQ(t.anodicDuration, 100.0);
  EXPECT_EQ(t.cathodicAmplitude, 7.9);
  EXPECT_EQ(t.anodicAmplitude, 3.0);
  EXPECT_EQ(t.trainDelay, 50.0);
  EXPECT_EQ(t.fastSettle, 200.0);
  EXPECT_EQ(t.polarity, 1);  // nonzero stored as 1

  const StimParamManager n("Elect=abc;Freq=nan;TL=inf;Amp=0x10;PL=0.9;Dur=1e");
  const BiPhasePulseTrain& u = n.GetTrains()[0];
  EXPECT_EQ(u.electrode, 0);
  EXPECT_EQ(u.frequency, 0.0);  // only decimal numbers are read
  EXPECT_EQ(u.trainLength, 0.0);
  EXPECT_EQ(u.cathodicAmplitude, 0.0);
  EXPECT_EQ(u.polarity, 0);
  EXPECT_EQ(u.cathodicDuration, 1000.0);  // an exponent without digits is not part of it
}

TEST(StimParamManager, EmptyTextHasNoTrains) {
  const char* const texts[] = {"", nullptr, ";;;", "   "};
  for (const char* text : texts) {
    const StimParamManager m(text);
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_TRUE(m.IsValid());
    EXPECT_EQ(m.GetMaxTrainLength(), 0);
    EXPECT_TRUE(m.GetElecList().empty());
  }
}

struct ValidityCase {
  const char* text;
  bool valid;
};

TEST(StimParamManager, Validation) {
  const ValidityCase cases[] = {
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=10", true},
      {"Elect=512;Freq=200;TL=100;Dur=0.2;Amp=10", true},
      {"Elect=513;Freq=200;TL=100;Dur=0.2;Amp=10", false},
      {"Elect=0;Freq=200;TL=100;Dur=0.2;Amp=10", false},
      {"Elect=-5;Freq=200;TL=100;Dur=0.2;Amp=10", false},
      {"Elect=1;Freq=0;TL=100;Dur=0.2;Amp=10", false},
      {"Elect=1;Freq=200;TL=0;Dur=0.2;Amp=10", false},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;TD=-0.1", false},
      {"Elect=1;Freq=200;TL=100;CathDur=0.002;AnodDur=0.2", true},   // 2 us is the minimum
      {"Elect=1;Freq=200;TL=100;CathDur=0.0019;AnodDur=0.2", false},
      {"Elect=1;Freq=200;TL=100;CathDur=0.2;AnodDur=0.0019", false},
      // 10 kHz with 50 us phases: 50 + 0 + 50 + 66.67 > 100
      {"Elect=1;Freq=10000;TL=100;Dur=0.05;Amp=10", false},
      {"Elect=1;Freq=5000;TL=100;Dur=0.05;TD=0.0333;Amp=10", true},  // 199.97 <= 200
      {"Elect=1;Freq=5000;TL=100;Dur=0.05;TD=0.034;Amp=10", false},
      // Values no word can carry are refused rather than converted undefinedly.
      {"Elect=99999999999;Freq=200;TL=100;Dur=0.2", false},
      {"Elect=1;Freq=200;TL=1e400;Dur=0.2", false},
      {"Elect=1;Freq=1e-9;TL=100;Dur=0.2", false},
      {"Elect=1;Freq=1e-300;TL=1;Dur=0.2;TD=1e290", false},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=1e12", false},
      {"Elect=1;Freq=1e-320;TL=1;Dur=0.2", false},
      // A realigned pulse draws its cathodic phase in one tick: only a short one fits.
      {"Elect=1;Freq=200;TL=100;CathDur=0.02;AnodDur=0.01", true},
      {"Elect=1;Freq=200;TL=100;CathDur=0.1;AnodDur=0.01", false},
      // Values beyond a word's field would be cut to its low bits and run another train.
      // Amplitude steps (7 bits), taken truncated:
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=127", true},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=127.9", true},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=128", false},   // would be step 0
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=200", false},   // would be step 72
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=0", true},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;Amp=-1", false},    // would be step 127
      {"Elect=1;Freq=200;TL=100;Dur=0.2;CathAmp=10;AnodAmp=128", false},
      {"Elect=1;Freq=200;TL=100;Dur=0.2;CathAmp=-1;AnodAmp=10", false},
      // Period in ticks (16 bits): 30000 / 0.45777 is 65535.09, 30000 / 0.457763671875 is
      // exactly 65536.
      {"Elect=1;Freq=0.45777;TL=10000;Dur=0.2;Amp=10", true},
      {"Elect=1;Freq=0.457763671875;TL=10000;Dur=0.2;Amp=10", false},
      {"Elect=1;Freq=0.4;TL=10000;Dur=0.2;Amp=10", false},  // would run at 3.17 Hz
      // Pulse count (12 bits): 200 Hz for 20.475 s is 4095 pulses, for 20.48 s 4096.
      {"Elect=1;Freq=200;TL=20475;Dur=0.2;Amp=10", true},
      {"Elect=1;Freq=200;TL=20479.9;Dur=0.2;Amp=10", true},  // 4095.98 pulses: 4095
      {"Elect=1;Freq=200;TL=20480;Dur=0.2;Amp=10", false},
      {"Elect=1;Freq=200;TL=30000;Dur=0.2;Amp=10", false},   // 6000 would be 1904
      // The longest delay and phases that fit in the longest period stay below the 65536
      // ticks of a word's length field; longer ones no longer fit in a period.
      {"Elect=1;Freq=0.45777;TL=10000;Dur=0.2;Amp=10;TD=2184", true},
      {"Elect=1;Freq=0.45777;TL=10000;Dur=1092.2;Amp=10", true},
      {"Elect=1;Freq=0.45777;TL=10000;Dur=0.2;Amp=10;TD=2184.1", false},
  };
  for (const ValidityCase& c : cases) {
    CaptureStderr();
    const StimParamManager m(c.text);
    GetCapturedStderr();
    EXPECT_EQ(m.IsValid(), c.valid) << c.text;
    EXPECT_EQ(m.CheckEntry(0), c.valid) << c.text;
  }
  const StimParamManager mixed("Elect=1,600;Freq=200,200;TL=100,100;Dur=0.2,0.2");
  EXPECT_TRUE(mixed.CheckEntry(0));
  EXPECT_FALSE(mixed.CheckEntry(1));
  EXPECT_FALSE(mixed.IsValid());
  EXPECT_FALSE(mixed.CheckEntry(2));
}

struct WordsCase {
  const char* text;
  Words words;
  bool realign;
};

TEST(StimParamManager, ControlWords) {
  const WordsCase cases[] = {
      // 100 us phases (three ticks each): no remainder word, a two-tick gap, no lead-in.
      {"Elect=1;Freq=100;TL=100;Dur=0.1;Amp=10", {0x0003A00Au, 0x0002A000u, 0x0003A08Au}, false},
      // PL=0: the cathodic words carry the polarity bit, the anodic ones do not.
      {"Elect=1;Freq=100;TL=100;Dur=0.2;Amp=10;PL=0",
       {0x0006A08Au, 0x0002A000u, 0x0006A00Au}, false},
      // A 1 ms delay is 30 idle ticks with the amplitude selection clear.
      {"Elect=1;Freq=100;TL=100;Dur=1;Amp=10;TD=1",
       {0x001E0000u, 0x001EA00Au, 0x0002A000u, 0x001EA08Au}, false},
      // Sub-tick edges: cathodic remainder, gap, anodic lead-in inside the gap, remainder.
      {"Elect=1;Freq=100;TL=100;CathDur=0.05;AnodDur=0.07;CathAmp=5;AnodAmp=7",
       {0x0001A005u, 0x00018F05u, 0x0001A000u, 0x0001AF87u, 0x0001A087u, 0x00019287u}, false},
      {"Elect=1;Freq=100;TL=100;Dur=0.045;Amp=10",
       {0x0001A00Au, 0x00018B0Au, 0x0001A000u, 0x0001AB8Au, 0x0001968Au}, false},
      // An anodic remainder that rounds up to 32 sub-ticks is one more whole tick (a delay
      // of 32 cut to 5 bits would end the phase a tick early).
      {"Elect=1;Freq=100;TL=100;CathDur=0.1;AnodDur=0.0995;Amp=10",
       {0x0003A00Au, 0x0002A000u, 0x0003A08Au}, false},
      // Amplitudes are truncated to a step.
      {"Elect=1;Freq=100;TL=100;Dur=0.1;CathAmp=127.9;AnodAmp=0.5",
       {0x0003A07Fu, 0x0002A000u, 0x0003A080u}, false},
      // Short phases are realigned: the cathodic phase ends on a tick boundary.
      {"Elect=1;Freq=100;TL=100;Dur=0.01;Amp=10", {0x0001B60Au, 0x0002A000u, 0x00018A8Au}, true},
      {"Elect=1;Freq=100;TL=100;CathDur=0.02;AnodDur=0.01;Amp=10",
       {0x0001AD0Au, 0x0002A000u, 0x00018A8Au}, true},
  };
  for (const WordsCase& c : cases) {
    const StimParamManager m(c.text);
    CaptureStderr();
    EXPECT_EQ(m.GetStimCmd(0), c.words) << c.text;
    EXPECT_EQ(GetCapturedStderr(), c.realign ? "Warning: realignment needed\n" : "") << c.text;
  }
}

TEST(StimParamManager, HeaderWordFields) {
  struct Case {
    const char* text;
    uint32_t header;
    int period;
  } const cases[] = {
      {"Elect=1;Freq=200;TL=100", 0x00096014u, 5},
      {"Elect=1;Freq=30;TL=1000", (1000u << 12) + 30u, 33},
      // The largest period and count the fields hold (larger ones are refused).
      {"Elect=1;Freq=0.45777;TL=10000", (65535u << 12) + 4u, 2184},
      {"Elect=1;Freq=200;TL=20475", (150u << 12) + 4095u, 5},
  };
  for (const auto& c : cases) {
    const StimParamManager m(c.text);
    EXPECT_EQ(m.GetTAVUControlWord(0), c.header) << c.text;
    EXPECT_EQ(m.GetPeriod(0), c.period) << c.text;
  }
}

TEST(StimParamManager, OutOfRangeQueriesAreDefined) {
  CaptureStderr();
  // Trains that validation refuses must still answer every query without undefined
  // behaviour (zero frequency, infinite length, huge delay).
  const StimParamManager m("Elect=1,2,3;Freq=0,1e-300,1e400;TL=1e400,1,1;Dur=1e300,0.2,0.2;"
                           "TD=1e300,1e300,0;Amp=1e300,-1e300,1e400");
  for (unsigned i = 0; i < m.Size(); ++i) {
    EXPECT_FALSE(m.CheckEntry(i));
    m.GetTAVUControlWord(i);
    m.GetStimCmd(i);
    m.GetPeriod(i);
  }
  EXPECT_EQ(m.GetTrainLength(0), 2147483647);
  GetCapturedStderr();
  EXPECT_EQ(m.GetElecID(3), -1);
  EXPECT_TRUE(m.GetStimCmd(3).empty());
  EXPECT_EQ(m.GetTAVUControlWord(3), 0u);
  EXPECT_EQ(m.GetPeriod(3), 0);
  EXPECT_EQ(m.GetTrainLength(3), 0);
}

TEST(StimParamManager, MaxTrainLength) {
  const StimParamManager m("Elect=1,2,3;TL=100,250.5,7");
  EXPECT_EQ(m.GetTrainLength(1), 250500);
  EXPECT_EQ(m.GetMaxTrainLength(), 250500);
}

}  // namespace
