// Continuous sample rings: appending with missing-sample fill, the four window reads,
// scaling and the warnings of reads by time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/ContDataBuffer.h"
#include "protocol/ByteView.h"

namespace {

using ShortBuf = ContDataBuffer<short>;

// Appends one sample whose every channel holds `v`.
void Add(ShortBuf& b, unsigned time, short v) {
  std::vector<short> s(b.GetChannels(), v);
  b.AddTimeSample(s.data(), time);
}

// All stored time samples of channel 0, oldest first, through the all-channel read.
std::vector<float> Column0(const ShortBuf& b, unsigned count) {
  std::vector<float> out(static_cast<size_t>(count) * b.GetChannels(), 7.f);
  unsigned start = 0, ch = 0;
  const unsigned n = b.GetAllData(&start, out.data(), &ch, count, false);
  std::vector<float> col;
  for (unsigned r = 0; r < n; ++r) col.push_back(out[static_cast<size_t>(r) * ch]);
  return col;
}

TEST(ContDataBuffer, AppendFillsMissedSamplesAndIgnoresOldTimes) {
  struct Case {
    const char* name;
    int period;
    std::vector<unsigned> times;
    std::vector<float> newest;  // channel 0, oldest first, newest last
    unsigned lastTime;
  };
  // Before the first sample nothing was stored: missing as well, never the ring's zeros.
  const float m = -32768;
  const std::vector<Case> cases = {
      {"100,101,104 on period 1", 1, {100, 101, 104}, {1, 2, m, m, 3}, 104},
      {"repeated time", 1, {100, 100}, {m, m, m, m, 1}, 100},
      {"older time", 1, {100, 99}, {m, m, m, m, 1}, 100},
      {"3000,3059 on period 30", 30, {3000, 3059}, {m, m, m, 1, 2}, 3059},
      {"3000,3090 on period 30", 30, {3000, 3090}, {m, 1, m, m, 2}, 3090},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortBuf b(10, 3, c.period, 1.0);
    short v = 1;
    for (unsigned t : c.times) Add(b, t, v++);
    EXPECT_EQ(b.GetLastTime(), c.lastTime);
    std::vector<float> out(5, 9.f);
    unsigned start = 0;
    ASSERT_EQ(b.GetDataFromTop(&start, out.data(), 0, 5, false), 5u);
    EXPECT_EQ(out, c.newest);
    // Every channel of a missed sample is missing, not only channel 0.
    ASSERT_EQ(b.GetDataFromTop(&start, out.data(), 2, 5, false), 5u);
    EXPECT_EQ(out, c.newest);
  }
}

// The ring keeps the count of every missing sample, also of gaps longer than itself, for the
// link's health figures; reads do not reset it.
TEST(ContDataBuffer, CountsMissedSamples) {
  ShortBuf b(10, 3, 1, 1.0);
  EXPECT_EQ(b.MissedSamples(), 0u);
  Add(b, 100, 1);
  Add(b, 101, 2);
  EXPECT_EQ(b.MissedSamples(), 0u);
  Add(b, 104, 3);  // 102 and 103 missed
  EXPECT_EQ(b.MissedSamples(), 2u);
  Add(b, 150, 4);  // 105..149 missed, more than the ring holds
  EXPECT_EQ(b.MissedSamples(), 47u);
  std::vector<float> out(5);
  unsigned start = 0;
  b.GetDataFromTop(&start, out.data(), 0, 5, false);
  EXPECT_EQ(b.MissedSamples(), 47u);
}

TEST(ContDataBuffer, AppendAnswers) {
  ShortBuf b(10, 3, 1, 1.0);
  short s[3] = {1, 2, 3};
  EXPECT_EQ(b.AddTimeSample(s, 100), 3u);
  EXPECT_EQ(b.AddTimeSample(s, 100), 100u);  // ignored: answers the newest time
  EXPECT_EQ(b.AddTimeSample(s, 7), 100u);
  EXPECT_EQ(b.AddTimeSample(s, 0), 100u);
}

TEST(ContDataBuffer, GapOfMoreThanOneRingFillsTheRingOnceAndKeepsPosition) {
  // Ring of 4 samples, 2 channels. Positions advance by the whole gap modulo the ring.
  // (Times are serial numbers: a step of more than half the clock would be a step back.)
  for (unsigned gap : {3u, 4u, 5u, 9u, 2000000000u}) {
    SCOPED_TRACE(gap);
    ShortBuf b(4, 2, 1, 1.0);
    Add(b, 10, 1);
    Add(b, 11, 2);
    const short* before = b.CurrentPointer();
    Add(b, 11 + gap + 1, 3);  // `gap` samples missed
    const size_t expectedRow = (2 + gap + 1) % 4;
    EXPECT_EQ(static_cast<size_t>(b.CurrentPointer() - (before - 4)), expectedRow * 2);
    const std::vector<float> want = {-32768, -32768, -32768, 3};
    std::vector<float> out(4);
    unsigned start = 0;
    ASSERT_EQ(b.GetDataFromTop(&start, out.data(), 1, 4, false), 4u);
    EXPECT_EQ(out, want);
  }
}

// A clock reset: the ring takes the next sample as its first, with nothing missing for the
// step back; every read shows the part of a window older than the restart as missing
// values (scaled like the missing samples of a gap), never the previous run's samples.
TEST(ContDataBuffer, RestartTakesTheNextSampleFirstAndReadsMissingBeforeIt) {
  ShortBuf b(6, 2, 1, 0.5);
  for (unsigned t = 100; t < 106; ++t) Add(b, t, static_cast<short>(t));
  b.Restart();
  EXPECT_EQ(b.GetLastTime(), 0u);
  Add(b, 5, 50);
  Add(b, 6, 60);
  Add(b, 8, 80);  // a real gap after the restart is still filled
  EXPECT_EQ(b.GetLastTime(), 8u);
  const float m = -32768.f;
  EXPECT_EQ(Column0(b, 6), (std::vector<float>{m, m, 50, 60, m, 80}));

  std::vector<float> out(6, 9.f);
  unsigned start = 0;
  ASSERT_EQ(b.GetDataFromTop(&start, out.data(), 1, 6, true), 6u);
  EXPECT_EQ(out, (std::vector<float>{m / 2, m / 2, 25, 30, m / 2, 40}));
  EXPECT_EQ(start, 3u);
  // By time: after 3 (one row before the restart), after 5 (none).
  out.assign(6, 9.f);
  ASSERT_EQ(b.GetDataByTimeStamp(out.data(), 3, 0, 6, false), 5u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), (std::vector<float>{m, 50, 60, m, 80}));
  ASSERT_EQ(b.GetDataByTimeStamp(out.data(), 5, 0, 6, false), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{60, m, 80}));
  std::vector<float> rows(12, 9.f);
  unsigned ch = 0;
  ASSERT_EQ(b.GetAllDataByTimeStamp(rows.data(), &ch, 4, 6, false), 4u);
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 8), (std::vector<float>{50, 50, 60, 60, m, m, 80, 80}));

  // Restarted and nothing arrived yet: the whole window is missing.
  b.Restart();
  EXPECT_EQ(Column0(b, 3), (std::vector<float>{m, m, m}));
  // Once the ring has filled again, the restart is out of every window.
  for (unsigned t = 1; t <= 6; ++t) Add(b, t, static_cast<short>(t));
  EXPECT_EQ(Column0(b, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// The clock's 32-bit wrap is a step forward: samples after it are stored (with the ones
// missed across it), and reads by a time from before the wrap reach them.
TEST(ContDataBuffer, ClockWrapIsAStepForward) {
  ShortBuf b(8, 1, 1, 1.0);
  Add(b, 0xFFFFFFFEu, 1);
  Add(b, 1, 2);  // 0xFFFFFFFF and 0 missed
  Add(b, 0xFFFFFFFFu, 9);  // older: ignored
  EXPECT_EQ(b.GetLastTime(), 1u);
  EXPECT_EQ(Column0(b, 4), (std::vector<float>{1, -32768, -32768, 2}));
  float out[4];
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.GetDataByTimeStamp(out, 0xFFFFFFFEu, 0, 4, false), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out[2], 2.f);
}

TEST(ContDataBuffer, NewestWindowLengthAndStartTime) {
  struct Case {
    unsigned length;
    int period;
    unsigned lastTime;
    unsigned count;
    unsigned wantN;
    unsigned wantStart;
  };
  const std::vector<Case> cases = {
      {200, 1, 50, 100, 100, 51u - 100},  // before the clock's zero: modulo 2^32, missing there
      {200, 1, 150, 100, 100, 51},      // lastTime + 1 - n x period
      {10, 1, 150, 100, 10, 141},       // count above length gives length
      {200, 30, 3000, 10, 10, 2701},    // periods count in ticks
      {200, 30, 300, 10, 10, 1},        // exactly n periods
      {200, 1, 150, 0, 0, 151},         // nothing copied, start time still written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastTime);
    ShortBuf b(c.length, 1, c.period, 1.0);
    Add(b, c.lastTime, 4);
    std::vector<float> out(c.count + 1, 9.f);
    unsigned start = 12345;
    EXPECT_EQ(b.GetDataFromTop(&start, out.data(), 0, c.count, false), c.wantN);
    EXPECT_EQ(start, c.wantStart);
    if (c.wantN) {
      EXPECT_EQ(out[c.wantN - 1], 4.f);
      EXPECT_EQ(out[0], c.wantN == 1 ? 4.f : -32768.f);  // one sample stored: the rest missing
    }
    EXPECT_EQ(out[c.wantN], 9.f);  // nothing written past the window
  }
}

TEST(ContDataBuffer, ReadByTimeWindowsAndWarnings) {
  ShortBuf b(100, 2, 10, 1.0);
  for (unsigned t = 10; t <= 1500; t += 10) Add(b, t, static_cast<short>(t / 10));  // wraps
  struct Case {
    unsigned time;
    unsigned count;
    std::vector<float> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {1500, 5, {}, ""},                                 // the stamped sample itself is never included
      {1490, 5, {150}, ""},                              // one period before: newest alone
      {1450, 3, {146, 147, 148}, ""},                    // oldest later than time first, at most count
      {1455, 10, {147, 148, 149, 150}, ""},              // off-grid time: the count rounds down
      {1501, 5, {}, "warning: timestamp: 1501, 1500\n"}, // later than the newest
      {400, 5, {}, "warning: invalid timestamp\n"},      // older than the ring reaches
      {500, 2, {51, 52}, ""},                            // exactly the ring's reach (100 samples)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    std::vector<float> out(c.count, 9.f);
    testing::internal::CaptureStderr();
    const unsigned n = b.GetDataByTimeStamp(out.data(), c.time, 1, c.count, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_EQ(n, c.want.size());
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + n), c.want);
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 9.f);
  }
}

TEST(ContDataBuffer, TimestampWarningPrintsNewestTimeAsSigned) {
  ShortBuf b(10, 1, 1, 1.0);
  Add(b, 0x80000001u, 1);
  float out[1];
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.GetDataByTimeStamp(out, 0x90000000u, 0, 1, false), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: timestamp: 2415919104, -2147483647\n");
}

TEST(ContDataBuffer, ChannelIsTakenModulo32AndNeverReadPastTheStream) {
  ShortBuf b(10, 4, 1, 1.0);
  short s[4] = {10, 11, 12, 13};
  b.AddTimeSample(s, 5);
  float out[2] = {9.f, 9.f};
  unsigned start = 0;
  EXPECT_EQ(b.GetDataFromTop(&start, out, 33, 1, false), 1u);
  EXPECT_EQ(out[0], 11.f);
  // Channel 6 of a 4-channel stream: the window is empty and the output untouched.
  EXPECT_EQ(b.GetDataFromTop(&start, out, 6, 1, false), 0u);
  EXPECT_EQ(b.GetDataByTimeStamp(out, 4, 38, 1, false), 0u);
  EXPECT_EQ(out[0], 11.f);
  EXPECT_EQ(out[1], 9.f);
  EXPECT_TRUE(b.HasChannel(35));
  EXPECT_FALSE(b.HasChannel(36));
}

TEST(ContDataBuffer, Scaling) {
  ShortBuf b(10, 1, 1, 0.25);
  short s = -5;
  b.AddTimeSample(&s, 1);
  float v = 0;
  unsigned start = 0;
  b.GetDataFromTop(&start, &v, 0, 1, false);
  EXPECT_EQ(v, -5.f);
  b.GetDataFromTop(&start, &v, 0, 1, true);
  EXPECT_EQ(v, -1.25f);

  // Products are formed in double precision and rounded once to float.
  ContDataBuffer<float> f(10, 2, 1, 0.1);
  float fs[2] = {3.3f, -32768.f};
  f.AddTimeSample(fs, 1);
  float out[2];
  f.GetDataFromTop(&start, out, 0, 1, true);
  EXPECT_EQ(out[0], static_cast<float>(static_cast<double>(3.3f) * 0.1));
  unsigned ch = 0;
  f.GetAllData(&start, out, &ch, 1, true);
  EXPECT_EQ(out[1], static_cast<float>(-32768.0 * 0.1));
  f.SetADCToMicroVolts(1.0);
  f.GetDataFromTop(&start, out, 0, 1, true);
  EXPECT_EQ(out[0], 3.3f);
}

TEST(ContDataBuffer, AllChannelReads) {
  ShortBuf b(4, 3, 10, 2.0);
  for (unsigned t = 1; t <= 6; ++t) {  // wraps the 4-sample ring
    short s[3] = {static_cast<short>(t), static_cast<short>(10 * t), static_cast<short>(100 * t)};
    b.AddTimeSample(s, t * 10);
  }
  std::vector<float> out(13, 9.f);
  unsigned start = 0, ch = 0;
  ASSERT_EQ(b.GetAllData(&start, out.data(), &ch, 10, false), 4u);
  EXPECT_EQ(ch, 3u);
  EXPECT_EQ(start, 60u - 40u);  // lastTime - n x period
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12),
            (std::vector<float>{3, 30, 300, 4, 40, 400, 5, 50, 500, 6, 60, 600}));
  EXPECT_EQ(out[12], 9.f);
  ASSERT_EQ(b.GetAllData(&start, out.data(), &ch, 1, true), 1u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{12, 120, 1200}));

  // By time: rows after the time, scaled like the by-count read.
  ch = 0;
  ASSERT_EQ(b.GetAllDataByTimeStamp(out.data(), &ch, 40, 5, true), 2u);
  EXPECT_EQ(ch, 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6),
            (std::vector<float>{10, 100, 1000, 12, 120, 1200}));
  ch = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.GetAllDataByTimeStamp(out.data(), &ch, 61, 5, true), 0u);
  EXPECT_EQ(b.GetAllDataByTimeStamp(out.data(), &ch, 5, 5, true), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: timestamp: 61, 60\nwarning: invalid timestamp\n");
  EXPECT_EQ(ch, 0u);  // not written when the read is refused
}

TEST(ContDataBuffer, AllDataStartTimeWrapsBeforeTheClockReachesTheWindow) {
  ShortBuf b(100, 1, 1, 1.0);
  Add(b, 5, 1);
  float out[10];
  unsigned start = 0, ch = 0;
  EXPECT_EQ(b.GetAllData(&start, out, &ch, 10, false), 10u);
  EXPECT_EQ(start, static_cast<unsigned>(5 - 10));
}

template <typename T>
void CheckManyChannelCopy(double factor) {
  // A 32-channel ring that has wrapped; several channels in one pass must give exactly
  // float(value x factor) formed in double precision, across the ring's end and with row
  // counts that are not multiples of 4 (rows 47..99, then 0..36).
  ContDataBuffer<T> b(100, 32, 1, factor);
  auto value = [](unsigned t, unsigned c) { return static_cast<T>(static_cast<int>(t * 37 + c * 1000) - 16000); };
  std::vector<T> s(32);
  for (unsigned t = 1; t <= 237; ++t) {
    for (unsigned c = 0; c < 32; ++c) s[c] = value(t, c);
    b.AddTimeSample(s.data(), t);
  }
  for (size_t nch : {2u, 8u, 32u, 40u}) {
    for (bool scale : {false, true}) {
      SCOPED_TRACE(testing::Message() << "channels " << nch << " scale " << scale);
      std::vector<unsigned> chans;
      for (size_t j = 0; j < nch; ++j) chans.push_back(static_cast<unsigned>((j * 7 + 3) % 32 + 32 * (j % 2)));
      const unsigned n = 90;
      std::vector<std::vector<float>> outs(nch, std::vector<float>(n + 1, 9.f));
      std::vector<float*> ptrs;
      for (auto& o : outs) ptrs.push_back(o.data());
      unsigned start = 0, back = 0;
      ASSERT_EQ(b.PlanFromTop(&start, n, &back), n);
      b.CopyChannels(back, n, chans.data(), ptrs.data(), nch, scale);
      for (size_t j = 0; j < nch; ++j) {
        for (unsigned i = 0; i < n; ++i) {
          const double v = static_cast<double>(value(148 + i, chans[j] % 32));
          const float want = scale ? static_cast<float>(v * factor) : static_cast<float>(v);
          ASSERT_EQ(outs[j][i], want) << "channel " << chans[j] << " row " << i;
        }
        EXPECT_EQ(outs[j][n], 9.f);
        std::vector<float> one(n);
        b.GetDataFromTop(&start, one.data(), chans[j], n, scale);
        EXPECT_EQ(std::vector<float>(outs[j].begin(), outs[j].end() - 1), one);
      }
      // Into doubles, streamed past the caches or not: the same floats, widened, and
      // nothing past the window (rows starting at every alignment of a 64-byte line).
      for (bool streamed : {false, true}) {
        for (size_t shift = 0; shift < 8; shift += 3) {
          std::vector<std::vector<double>> wide(nch, std::vector<double>(shift + n + 1, 9.0));
          std::vector<double*> widePtrs;
          for (auto& o : wide) widePtrs.push_back(o.data() + shift);
          b.CopyChannels(back, n, chans.data(), widePtrs.data(), nch, scale, 0, streamed);
          for (size_t j = 0; j < nch; ++j) {
            std::vector<double> want(shift, 9.0);
            want.insert(want.end(), outs[j].begin(), outs[j].end() - 1);
            want.push_back(9.0);
            EXPECT_EQ(wide[j], want) << "channel " << chans[j] << " streamed " << streamed << " shift " << shift;
          }
        }
      }
    }
  }
}

TEST(ContDataBuffer, ManyChannelCopyGivesExactValues) {
  // A factor that is a float (as descriptors give) and one that is not.
  for (double factor : {static_cast<double>(0.3f), 0.3, static_cast<double>(0.15259f), 1.0}) {
    SCOPED_TRACE(factor);
    CheckManyChannelCopy<short>(factor);
    CheckManyChannelCopy<float>(factor);
  }
}

TEST(ContDataBuffer, LittleEndianPayloadAppend) {
  ShortBuf b(10, 2, 1, 1.0);
  const uint8_t bytes[] = {0x34, 0x12, 0x00, 0x80, 0xAA, 0xBB};
  EXPECT_EQ(b.AddTimeSample(kivo::ByteView(bytes, 3), 5), 0u);  // shorter than one sample: dropped
  EXPECT_EQ(b.GetLastTime(), 0u);
  EXPECT_EQ(b.AddTimeSample(kivo::ByteView(bytes, 6), 5), 2u);  // padding beyond is not read
  float out[2];
  unsigned start = 0, ch = 0;
  b.GetAllData(&start, out, &ch, 1, false);
  EXPECT_EQ(out[0], 4660.f);
  EXPECT_EQ(out[1], -32768.f);

  ContDataBuffer<float> f(10, 1, 1, 1.0);
  uint8_t fb[4];
  kivo::StoreLEFloat(fb, -2.5f);
  EXPECT_EQ(f.AddTimeSample(kivo::ByteView(fb, 4), 9), 1u);
  f.GetAllData(&start, out, &ch, 1, false);
  EXPECT_EQ(out[0], -2.5f);
}

TEST(ContDataBuffer, ShapesWithoutARingAreHarmless) {
  // No channels, or more elements than a ring can count: no ring, no reads, no crash.
  for (auto shape : {std::pair<unsigned, unsigned>{100, 0}, {0, 4}, {150000, 65535}}) {
    ShortBuf b(shape.first, shape.second, 1, 1.0);
    EXPECT_EQ(b.GetLength(), 0u);
    std::vector<short> s(shape.second + 1, 1);
    b.AddTimeSample(s.data(), 10);
    b.AddTimeSample(s.data(), 20);
    EXPECT_EQ(b.GetLastTime(), 20u);
    float out[4] = {9, 9, 9, 9};
    unsigned start = 0, ch = 0;
    EXPECT_EQ(b.GetDataFromTop(&start, out, 0, 4, true), 0u);
    EXPECT_EQ(b.GetDataByTimeStamp(out, 19, 0, 4, true), 0u);
    EXPECT_EQ(b.GetAllData(&start, out, &ch, 4, true), 0u);
    EXPECT_EQ(out[0], 9.f);
  }
  // A period of 0 is counted as one tick rather than dividing by zero.
  ShortBuf z(10, 1, 0, 1.0);
  Add(z, 10, 1);
  Add(z, 12, 2);
  EXPECT_EQ(Column0(z, 3), (std::vector<float>{1, -32768, 2}));
}

}  // namespace

namespace {

// Random shapes, times (gaps, repeats, the clock's wrap) and reads of every kind, with
// outputs exactly as large as each read may fill: under AddressSanitizer any read or
// write outside the ring or past a window shows.
TEST(ContDataBuffer, RandomUseStaysInsideRingAndWindows) {
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed](uint32_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<uint32_t>(seed % bound);
  };
  for (int shape = 0; shape < 60; ++shape) {
    const unsigned length = 1 + next(40);
    const unsigned channels = 1 + next(40);
    const int period = 1 + static_cast<int>(next(40));
    ShortBuf b(length, channels, period, 0.5);
    uint32_t t = next(2) ? 1 + next(1000) : 0xFFFFF000u;
    std::vector<short> s(channels, 3);
    for (int op = 0; op < 300; ++op) {
      switch (next(6)) {
        case 0:
        case 1: {
          const uint32_t r = next(10);
          t += r < 6 ? static_cast<uint32_t>(period) : r < 8 ? next(5 * period * length) : next(0xFFFFFFFFu);
          if (next(40) == 0) b.Restart();
          b.AddTimeSample(s.data(), t);
          break;
        }
        case 2: {
          const unsigned count = next(2 * length + 2);
          std::vector<float> out(count);
          unsigned start = 0;
          const unsigned n = b.GetDataFromTop(&start, out.data(), next(70), count, next(2));
          ASSERT_LE(n, count);
          break;
        }
        case 3: {
          const unsigned count = next(2 * length + 2);
          std::vector<float> out(count);
          testing::internal::CaptureStderr();
          const unsigned n = b.GetDataByTimeStamp(out.data(), b.GetLastTime() - next(3 * period * length), next(70), count, true);
          testing::internal::GetCapturedStderr();
          ASSERT_LE(n, count);
          break;
        }
        case 4: {
          const unsigned count = next(2 * length + 2);
          std::vector<float> out(static_cast<size_t>(count) * channels);
          unsigned start = 0, ch = 0;
          ASSERT_LE(b.GetAllData(&start, out.data(), &ch, count, true), count);
          break;
        }
        default: {
          const unsigned count = next(2 * length + 2);
          std::vector<float> out(static_cast<size_t>(count) * channels);
          unsigned ch = 0;
          testing::internal::CaptureStderr();
          const unsigned n = b.GetAllDataByTimeStamp(out.data(), &ch, b.GetLastTime() - next(3 * period * length), count, false);
          testing::internal::GetCapturedStderr();
          ASSERT_LE(n, count);
        }
      }
    }
  }
}

// A received payload is stored exactly as the same values given as numbers, whatever the
// channel count (whole 16-byte blocks and every remainder), through ring wraps, gaps, repeats,
// the clock's wrap and restarts.
template <typename T>
void PayloadMatchesValues() {
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed](uint32_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<uint32_t>(seed % bound);
  };
  for (const unsigned channels : {1u, 3u, 4u, 7u, 8u, 9u, 16u, 31u, 32u, 33u}) {
    const unsigned length = 2 + next(20);
    const int period = 1 + static_cast<int>(next(4));
    ContDataBuffer<T> byValues(length, channels, period, 1.0);
    ContDataBuffer<T> byPayload(length, channels, period, 1.0);
    uint32_t t = next(2) ? 1 + next(100) : 0xFFFFFF00u;
    for (int op = 0; op < 400; ++op) {
      std::vector<T> v(channels);
      std::vector<uint8_t> bytes(channels * sizeof(T) + next(3));
      for (unsigned c = 0; c < channels; ++c) {
        v[c] = static_cast<T>(static_cast<int>(next(60000)) - 30000);
        if constexpr (sizeof(T) == 2) {
          uint16_t bits;
          std::memcpy(&bits, &v[c], 2);
          kivo::StoreLE16(bytes.data() + 2 * c, bits);
        } else {
          uint32_t bits;
          std::memcpy(&bits, &v[c], 4);
          kivo::StoreLE32(bytes.data() + 4 * c, bits);
        }
      }
      const uint32_t r = next(20);
      t += r < 14 ? static_cast<uint32_t>(period) : r < 16 ? 0u : r < 18 ? next(3 * period * length) : -next(5);
      if (next(50) == 0) {
        byValues.Restart();
        byPayload.Restart();
      }
      ASSERT_EQ(byPayload.AddTimeSample(kivo::ByteView(bytes.data(), bytes.size()), t),
                byValues.AddTimeSample(v.data(), t));
      ASSERT_EQ(byPayload.GetLastTime(), byValues.GetLastTime());
      std::vector<float> a(static_cast<size_t>(length) * channels), b(a.size());
      unsigned sa = 0, sb = 0, ca = 0, cb = 0;
      ASSERT_EQ(byPayload.GetAllData(&sa, a.data(), &ca, length, false),
                byValues.GetAllData(&sb, b.data(), &cb, length, false));
      ASSERT_EQ(a, b) << channels << " channels, step " << op;
    }
  }
}

TEST(ContDataBuffer, PayloadStoredAsValues) {
  PayloadMatchesValues<short>();
  PayloadMatchesValues<float>();
}

}  // namespace

namespace {

// A window copied in bounded steps (plan, missing rows, chunks staged and converted) holds
// what the one-pass copy of the same plan holds: across the ring's wrap, with rows before the
// first sample and rows owed after the newest; and a row the ring overwrote between the plan
// and its chunk reads as missing, never as the newer sample now in its slot.
TEST(ContDataBuffer, SteppedCopyMatchesTheOnePassCopyAndNeverReadsOverwrittenRows) {
  struct Case {
    const char* name;
    unsigned first, last;  // times stored (period 1, ring of 50)
    unsigned back, n, after;
    size_t step;           // rows per chunk
  };
  const std::vector<Case> cases = {
      {"across the wrap", 1, 120, 39, 40, 0, 7},
      {"rows before the first sample", 1, 20, 29, 30, 0, 4},
      {"rows owed after the newest", 1, 80, 19, 25, 5, 3},
      {"one chunk", 1, 60, 9, 10, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShortBuf b(50, 4, 1, 0.5);
    for (unsigned t = c.first; t <= c.last; ++t) {
      const std::vector<short> v = {short(t), short(t + 1000), short(-short(t)), short(t * 2)};
      b.AddTimeSample(v.data(), t);
    }
    const std::vector<unsigned> chans = {2, 0};
    std::vector<float> a0(c.n, 9.f), a1(c.n, 9.f), s0(c.n, 9.f), s1(c.n, 9.f);
    float* direct[] = {a0.data(), a1.data()};
    float* stepped[] = {s0.data(), s1.data()};
    b.CopyChannels(c.back, c.n, chans.data(), direct, 2, true, c.after);
    const ShortBuf::Planned p = b.Plan(c.back, c.n, true, c.after);
    ShortBuf::FillPlanned(p, stepped, 2);
    std::vector<short> staging(c.step * 4);
    for (size_t from = p.pre; from < p.fromRing; from += c.step) {
      const size_t rows = std::min(c.step, p.fromRing - from);
      b.Stage(p, from, rows, staging.data());
      ShortBuf::ConvertStaged(p, staging.data(), from, rows, chans.data(), stepped, 2, false);
    }
    EXPECT_EQ(s0, a0);
    EXPECT_EQ(s1, a1);
  }
  // Planned, then the ring moves on by more than its length before the first chunk.
  ShortBuf b(50, 1, 1, 1.0);
  for (unsigned t = 1; t <= 100; ++t) Add(b, t, static_cast<short>(t));
  const ShortBuf::Planned p = b.Plan(29, 30, false, 0);  // times 71..100
  for (unsigned t = 101; t <= 130; ++t) Add(b, t, static_cast<short>(t));  // 71..80 overwritten
  std::vector<short> staging(30);
  b.Stage(p, 0, 30, staging.data());
  for (unsigned i = 0; i < 30; ++i)
    EXPECT_EQ(staging[i], i < 10 ? ShortBuf::kMissing : static_cast<short>(71 + i)) << i;
}

}  // namespace
