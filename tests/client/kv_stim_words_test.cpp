// kivolib's pure stimulation word builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "client/StimParamManager.h"
#include "kivolib.h"

namespace {

using Words = std::vector<uint32_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(KvStimWords, HeaderWord) {
  EXPECT_EQ(kv_stim_header_word(0x10000000u, 300, 10), 0x1012C00Au);
  EXPECT_EQ(kv_stim_header_word(0, 70000, 0), 4464u << 12);
  EXPECT_EQ(kv_stim_header_word(0, 1, 0x1001), 0x00001001u);
  EXPECT_EQ(kv_stim_header_word(0xF0000000u, 0xFFFF, 0xFFF), 0xFFFFFFFFu);
  EXPECT_EQ(kv_stim_header_word(0xFFFFFFFFu, 0, 1), 0u);  // added modulo 2^32
}

TEST(KvStimWords, ControlWord) {
  EXPECT_EQ(kv_stim_word(6, 10, 1, 1, 0, 0, 0), 0x0006208Au);
  EXPECT_EQ(kv_stim_word(5, 10, 1, 1, 1, 3, 0), 0x0005A38Au);
  EXPECT_EQ(kv_stim_word(0x10001, 200, 0, 0, 0, 40, 0), 0x00010848u);
  EXPECT_EQ(kv_stim_word(0, 0, -7, 2, 3, 0, 99), 0x0000E080u);  // flags set when not 0
}

struct BiphaseCase {
  int max;
  double frequency, trainLength;
  unsigned ampl;
  double pulseWidth, delay;
  int action;
  int result;
  Words words;
  const char* err;
};

TEST(KvStimWords, Biphase) {
  const char* kNoRoom = "get_stim_array: ran of space in word array\n";
  const BiphaseCase cases[] = {
      {16, 100, 100, 10, 0.2, 0, 0, 4, {0x0012C00Au, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      // A 20 us pulse: one tick that comes on late, two idle ticks, a sub-tick second phase.
      {16, 100, 100, 10, 0.02, 0, 0, 4, {0x0012C00Au, 0x00012D0Au, 0x00020000u, 0x0001138Au}, ""},
      {16, 30, 1000, 127, 0.1, 100, 0, 5,
       {0x003E801Eu, 0x00032000u, 0x0003207Fu, 0x00010000u, 0x000320FFu}, ""},
      // Capacity: word k is written only when max > k.
      {4, 100, 100, 10, 0.2, 0, 0, -1, {0x0012C00Au, 0x0006200Au, 0x00010000u}, kNoRoom},
      {5, 100, 100, 10, 0.2, 0, 0, 4, {0x0012C00Au, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      {2, 100, 100, 10, 0.2, 0, 0, -1, {0x0012C00Au}, kNoRoom},
      {1, 100, 100, 10, 0.2, 0, 0, -1, {}, "failed to add control word\n"},
      {-3, 100, 100, 10, 0.2, 0, 0, -1, {}, "failed to add control word\n"},
      // Action bits: only bits 31-28 may be set.
      {16, 100, 100, 10, 0.2, 0, 1, -1, {}, "kv_stim_biphase: invalid action.\n"},
      {16, 100, 100, 10, 0.2, 0, 0x40000000, 4,
       {0x4012C00Au, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      // Amplitude taken modulo 128; sub-tick remainder of the first phase and the B > 0
      // path of the second phase.
      {16, 100, 100, 138, 0.05, 0, 0, 6,
       {0x0012C00Au, 0x0001200Au, 0x00010F0Au, 0x00010000u, 0x00012F8Au, 0x00011F8Au}, ""},
      {16, 100, 100, 10, 0.075, 0, 0x30000000, 7,
       {0x3012C00Au, 0x0002200Au, 0x0001080Au, 0x00010000u, 0x0001288Au, 0x0001208Au,
        0x0001108Au},
       ""},
      // A second-phase remainder that rounds up to 32 sub-ticks is drawn as a whole tick
      // (a delay of 32 cut to 5 bits would draw no second phase at all).
      {16, 100, 100, 10, 0.033, 0, 0, 4, {0x0012C00Au, 0x0001200Au, 0x00020000u, 0x0001208Au}, ""},
      {16, 100, 100, 10, 0.0006, 0, 0, 4, {0x0012C00Au, 0x00013F0Au, 0x00020000u, 0x0001018Au}, ""},
      // Narrower than half a sub-tick: the first phase would become a whole tick.
      {16, 100, 100, 10, 0.0005, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      // 0.52 us: the first phase would be one sub-tick and the second phase round to none.
      {16, 100, 100, 10, 0.00052, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 100, 10, 0.000521, 0, 0, 4,
       {0x0012C00Au, 0x00013F0Au, 0x00020000u, 0x0001018Au}, ""},
      {16, 100, 100, 10, 0, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 100, 10, -0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      // Zero or non-finite inputs leave no period, count or width a word can hold.
      {16, 0, 100, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 1e-320, 100, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, std::numeric_limits<double>::infinity(), 10, 0.2, 0, 0, -1, {},
       "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 100, 10, std::nan(""), 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 100, 10, 0.2, std::nan(""), 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 1e308, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      // Header fields: a value beyond the field would be cut to its low bits and run
      // another train. The period (16 bits): 30000 / 0.45777 is 65535.09 ticks,
      // 30000 / 0.457763671875 exactly 65536, and 0.4 Hz would run at 3.17 Hz.
      {16, 0.45777, 10000, 10, 0.2, 0, 0, 4,
       {0x0FFFF004u, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      {16, 0.457763671875, 10000, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 0.4, 10000, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, -100, 100, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      // The pulse count (12 bits): 4095 fits, 4096 does not, and a negative train length
      // would become up to 4095 pulses. A train length of 0 asks for no pulse.
      {16, 200, 20475, 10, 0.2, 0, 0, 4,
       {0x00096FFFu, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      {16, 200, 20480, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 200, -100, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 200, -0.001, 10, 0.2, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 100, 0, 10, 0.2, 0, 0, 4, {0x0012C000u, 0x0006200Au, 0x00010000u, 0x0006208Au}, ""},
      // The pulse must fit in one period: at 5 kHz (200 us), 60 + 60 + 66.67 us fits; a
      // 20 us delay or 70 us phases do not, and a negative delay earns no room.
      {16, 5000, 100, 10, 0.06, 0, 0, 7,
       {0x000061F4u, 0x0001200Au, 0x0001190Au, 0x00010000u, 0x0001398Au, 0x0001208Au,
        0x0001138Au},
       ""},
      {16, 5000, 100, 10, 0.06, 20, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 5000, 100, 10, 0.07, 0, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
      {16, 5000, 100, 10, 0.07, -50, 0, -1, {}, "kv_stim_biphase: invalid parameters.\n"},
  };
  for (const BiphaseCase& c : cases) {
    uint32_t words[16];
    std::fill(std::begin(words), std::end(words), 0xDEADBEEFu);
    CaptureStderr();
    const int n = kv_stim_biphase(words, c.max, c.frequency, c.trainLength, c.ampl, c.pulseWidth,
                                  c.delay, c.action);
    const std::string err = GetCapturedStderr();
    SCOPED_TRACE(testing::Message() << "max " << c.max << " f " << c.frequency << " pw "
                                    << c.pulseWidth << " action " << c.action);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(Words(words, words + c.words.size()), c.words);
    EXPECT_EQ(words[c.words.size()], 0xDEADBEEFu);  // nothing written past them
    EXPECT_EQ(err, c.err);
  }
}

TEST(KvStimWords, BiphaseNullArray) {
  CaptureStderr();
  EXPECT_EQ(kv_stim_biphase(nullptr, 16, 100, 100, 10, 0.2, 0, 0), -1);
  EXPECT_EQ(GetCapturedStderr(), "failed to add control word\n");
}

TEST(KvStimWords, BiphaseExtremeFiniteValuesAreRefused) {
  // A negative frequency, and phases and a delay far longer than any period, are refused
  // rather than cut to the fields' low bits.
  uint32_t words[16];
  CaptureStderr();
  EXPECT_EQ(kv_stim_biphase(words, 16, -1e-300, 1e-300, 5, 1e300, 1e300, 0), -1);
  EXPECT_EQ(kv_stim_biphase(words, 16, 1e-300, 1e-300, 5, 1e300, 1e300, 0), -1);
  EXPECT_EQ(kv_stim_biphase(words, 16, 0.5, 1, 5, 1e300, 0, 0), -1);
  const std::string refused = "kv_stim_biphase: invalid parameters.\n";
  EXPECT_EQ(GetCapturedStderr(), refused + refused + refused);
}

}  // namespace

namespace {

// A symmetric train that both interfaces can describe is refused by both or by neither, with
// the same header: a parameter string and kv_stim_biphase share one set of refusals.
TEST(PulseTrainRefusals, ParameterStringsAndTheLibraryAgree) {
  struct Case {
    double frequency, trainMs, widthMs, delayUs;
    bool valid;
  };
  const Case cases[] = {
      {100, 100, 0.2, 0, true},
      {0.5, 10000, 0.2, 0, true},     // period 60000 ticks
      {0.4, 10000, 0.2, 0, false},    // period past 16 bits
      {200, 20000, 0.2, 0, true},     // 4000 pulses
      {200, 20480, 0.2, 0, false},    // 4096 pulses
      {5000, 100, 0.06, 0, true},     // 60 + 60 + 66.67 us in a 200 us period
      {5000, 100, 0.07, 0, false},    // 70 + 70 + 66.67 us do not fit
      {5000, 100, 0.06, 20, false},   // nor with a 20 us delay
      {100, 100, 0.2, 500, true},
  };
  for (const Case& c : cases) {
    char text[256];
    std::snprintf(text, sizeof text, "Elect=1;Freq=%.17g;TL=%.17g;Dur=%.17g;Amp=10;TD=%.17g", c.frequency,
                  c.trainMs, c.widthMs, c.delayUs / 1000);
    const StimParamManager manager(text);
    uint32_t words[32] = {};
    CaptureStderr();
    const int n = kv_stim_biphase(words, 32, c.frequency, c.trainMs, 10, c.widthMs, c.delayUs, 0);
    GetCapturedStderr();
    EXPECT_EQ(manager.IsValid(), c.valid) << text;
    EXPECT_EQ(n > 0, c.valid) << text;
    if (c.valid && n > 0) EXPECT_EQ(manager.GetTAVUControlWord(0), words[0]) << text;
  }
}

}  // namespace
