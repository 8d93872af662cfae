// Continuous data queries of the cache over the simulated instrument's configuration:
// which module and stream each query reads, answers, start times and scaling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "CacheTestSupport.h"
#include "cache/KivoCache.h"
#include "sim/InstrumentModel.h"

namespace {

using cachetest::Feed;
using cachetest::Raw;
using kivo::sim::InstrumentModel;

constexpr float kSentinel = 12345.f;

// Sample value of channel c at time t (distinct per channel and time, fits int16).
int16_t Value(uint32_t t, unsigned c) { return static_cast<int16_t>((t % 1000) * 20 + c); }

class ContQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstrumentModel::Options o = cachetest::SmallInstrument(2);
    model = std::make_unique<InstrumentModel>(o);
    cachetest::Prime(cache, *model);
    ASSERT_TRUE(cache.IsInit());
  }

  // Stream number of a short name in a module of the model.
  uint8_t StreamOf(unsigned module, const std::string& name) const {
    const auto* s = model->FindStream(module, name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->number : 0;
  }

  // Feeds integer samples of a stream for times first, first + period, ..., last.
  void FeedInt(uint8_t module, const std::string& name, uint32_t first, uint32_t last) {
    const auto* s = model->FindStream(module, name);
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> v(s->channels);
    for (uint32_t t = first; t <= last; t += s->period) {
      for (unsigned c = 0; c < v.size(); ++c) v[c] = Value(t, c);
      Feed(cache, Raw(module, s->number, t, v));
    }
  }

  std::unique_ptr<InstrumentModel> model;
  KivoCache cache;
};

// Expected window of channel c: the samples stamped first, first + period, ... , scaled.
std::vector<float> Expected(uint32_t first, uint32_t period, unsigned n, unsigned c, double factor) {
  std::vector<float> w;
  for (unsigned i = 0; i < n; ++i)
    w.push_back(static_cast<float>(Value(first + i * period, c) * factor));
  return w;
}

std::vector<float> Slice(const std::vector<float>& v, size_t from, size_t n) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                            v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST_F(ContQueryTest, RawWindowsOfSeveralElectrodesAndFrontEnds) {
  FeedInt(1, "raw", 1, 1000);
  FeedInt(3, "raw", 1, 900);
  // Electrodes 0 and 5 of front end 1, 40 of front end 2, then 0 again.
  const std::vector<unsigned> elec = {0, 5, 40, 0};
  std::vector<float> out(300 * elec.size() + 1, kSentinel);
  unsigned time = 0;
  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 300, elec.data(), 2, 0), 300);
  EXPECT_EQ(time, 1000u + 1 - 300);
  EXPECT_EQ(Slice(out, 0, 300), Expected(701, 1, 300, 0, 0.25));
  EXPECT_EQ(Slice(out, 300, 300), Expected(701, 1, 300, 5, 0.25));
  EXPECT_EQ(out[600], kSentinel);

  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 300, elec.data(), 3, 0), 300);
  EXPECT_EQ(time, 900u + 1 - 300);  // the last window's time
  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 300, elec.data(), 4, 0), 300);
  EXPECT_EQ(time, 1000u + 1 - 300);
  EXPECT_EQ(Slice(out, 600, 300), Expected(601, 1, 300, 8, 0.25));
  EXPECT_EQ(Slice(out, 900, 300), Expected(701, 1, 300, 0, 0.25));
  EXPECT_EQ(out[1200], kSentinel);
}

TEST_F(ContQueryTest, AnswersOfTheListForms) {
  FeedInt(1, "raw", 1, 100);
  struct Case {
    const char* name;
    std::vector<unsigned> elec;
    unsigned count;
    int answer;
    size_t filled;  // floats written from the start of out
  };
  const std::vector<Case> cases = {
      {"unknown second electrode", {0, 99999, 5}, 10, -1, 10},
      {"unknown first electrode", {99999, 0}, 10, -1, 0},
      {"empty list", {}, 10, 0, 0},
      {"count 0", {0, 5}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(40, kSentinel);
    unsigned time = 77;
    EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), c.count, c.elec.data(),
                                   static_cast<unsigned>(c.elec.size()), 0),
              c.answer);
    for (size_t i = c.filled; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << i;
    if (c.filled) EXPECT_EQ(Slice(out, 0, 10), Expected(91, 1, 10, 0, 0.25));
  }
}

TEST_F(ContQueryTest, StreamNamesAndModulesPerQuery) {
  FeedInt(2, "lfp", 30, 3000);
  FeedInt(33, "1ksps", 30, 3000);
  FeedInt(33, "30ksps", 1, 3000);
  FeedInt(2, "emg", 15, 3000);
  struct Case {
    const char* name;
    int (KivoCache::*query)(unsigned*, float*, unsigned, const unsigned*, unsigned, unsigned);
    unsigned electrode;
    int answer;
    std::vector<float> want;
  };
  const double analog = static_cast<double>(0.15259f);
  const std::vector<Case> cases = {
      {"lfp of a front-end electrode from m + 1", &KivoCache::GetContDataLFP, 7, 3,
       Expected(2940, 30, 3, 7, 0.25)},
      // Analog inputs: module 33 without the index, stream "1ksps", channel 5.
      {"lfp of analog input 5", &KivoCache::GetContDataLFP, 10245, 3, Expected(2940, 30, 3, 5, analog)},
      {"raw of analog input 5 is 30ksps", &KivoCache::GetContDataRaw, 10245, 3,
       Expected(2998, 1, 3, 5, analog)},
      {"emg from m + 1", &KivoCache::GetContDataEMG, 3, 3, Expected(2970, 15, 3, 3, 0.25)},
      // Module 34 (one above the analog module) has no "hi-res" stream.
      {"hi-res of an analog input", &KivoCache::GetContDataFloat, 10245, -1, {}},
      {"lfp of an analog output (not in the index, no such channel)", &KivoCache::GetContDataLFP,
       10240 + 20, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(4, kSentinel);
    unsigned time = 0;
    EXPECT_EQ((cache.*c.query)(&time, out.data(), 3, &c.electrode, 1, 0), c.answer);
    EXPECT_EQ(Slice(out, 0, c.want.size()), c.want);
    for (size_t i = c.want.size(); i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel);
  }
}

TEST_F(ContQueryTest, FloatStreams) {
  const auto* s = model->FindStream(2, "hi-res");
  ASSERT_NE(s, nullptr);
  std::vector<float> v(s->channels);
  for (uint32_t t = 15; t <= 150; t += 15) {
    for (unsigned c = 0; c < v.size(); ++c) v[c] = static_cast<float>(t) + 0.5f * static_cast<float>(c);
    Feed(cache, cachetest::FloatSample(2, s->number, t, v));
  }
  std::vector<float> out(2);
  unsigned time = 0;
  const unsigned e = 4;
  EXPECT_EQ(cache.GetContDataFloat(&time, out.data(), 2, &e, 1, 0), 2);
  EXPECT_EQ(out, (std::vector<float>{static_cast<float>((135 + 2.0) * 0.25), static_cast<float>((150 + 2.0) * 0.25)}));
  EXPECT_EQ(time, 150u + 1 - 30);
  // "hifreq" is registered (its ring exists) but never streamed: missing, not the ring's zeros.
  EXPECT_EQ(cache.GetContDataHiFreqFloat(&time, out.data(), 2, &e, 1, 0), 2);
  EXPECT_EQ(out, (std::vector<float>{-32768.f * 0.25f, -32768.f * 0.25f}));
}

TEST_F(ContQueryTest, ReadsByTime) {
  FeedInt(1, "raw", 1, 1000);
  const std::vector<unsigned> elec = {2, 3};
  std::vector<float> out(20, kSentinel);
  unsigned time = 5;
  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 10, elec.data(), 2, 500), 10);
  EXPECT_EQ(time, 500u);
  EXPECT_EQ(Slice(out, 0, 10), Expected(501, 1, 10, 2, 0.25));
  EXPECT_EQ(Slice(out, 10, 10), Expected(501, 1, 10, 3, 0.25));

  // In the future: every window warns and is empty, the time stays.
  std::fill(out.begin(), out.end(), kSentinel);
  time = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 10, elec.data(), 2, 2000), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: timestamp: 2000, 1000\nwarning: timestamp: 2000, 1000\n");
  EXPECT_EQ(time, 5u);
  EXPECT_EQ(out, std::vector<float>(20, kSentinel));

  // Fewer stored samples after the time than asked: the window is shorter.
  EXPECT_EQ(cache.GetContDataRaw(&time, out.data(), 10, elec.data(), 1, 995), 5);
  EXPECT_EQ(Slice(out, 0, 5), Expected(996, 1, 5, 2, 0.25));
  EXPECT_EQ(out[5], kSentinel);
}

TEST_F(ContQueryTest, HardwareStatusIsScaledByTheChannelFactor) {
  FeedInt(1, "HW Status", 30, 300);
  const std::vector<unsigned> elec = {6, 7};
  std::vector<float> out(8, kSentinel);
  unsigned time = 0;
  EXPECT_EQ(cache.GetContDataStatus(&time, out.data(), 4, elec.data(), 2, 0), 4);
  // Physical channel factor 0.5; never the stream's conversion factor.
  std::vector<float> want = Expected(210, 30, 4, 6, 0.5);
  const auto w7 = Expected(210, 30, 4, 7, 0.5);
  want.insert(want.end(), w7.begin(), w7.end());
  EXPECT_EQ(out, want);

  // An empty window still has its slot multiplied by the factor.
  std::vector<float> slot(2, 8.f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.GetContDataStatus(&time, slot.data(), 2, elec.data(), 1, 99999), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot, (std::vector<float>{4.f, 4.f}));
}

TEST_F(ContQueryTest, OneWindowByModuleAndStream) {
  FeedInt(1, "raw", 1, 100);
  const uint8_t raw = StreamOf(1, "raw");
  std::vector<float> out(3, kSentinel);
  unsigned time = 0;
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 37, 1, raw, 0, false), 3);  // channel 37 mod 32
  EXPECT_EQ(out, Expected(98, 1, 3, 5, 1.0));
  EXPECT_EQ(time, 98u);
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 5, 1, raw, 90, true), 3);
  EXPECT_EQ(out, Expected(91, 1, 3, 5, 0.25));
  EXPECT_EQ(time, 90u);
  // No module, no descriptor, a segment stream: nothing.
  std::fill(out.begin(), out.end(), kSentinel);
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 5, 77, raw, 0, true), 0);
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 5, 1, 200, 0, true), 0);
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 5, 1, StreamOf(1, "stim"), 0, true), 0);
  EXPECT_EQ(cache.GetContData(&time, out.data(), 3, 5, 1, -1, 0, true), 0);
  EXPECT_EQ(out, std::vector<float>(3, kSentinel));
}

TEST_F(ContQueryTest, WholeStreamOfAModule) {
  FeedInt(33, "1ksps", 30, 600);
  std::vector<float> out(16 * 3 + 1, kSentinel);
  unsigned time = 0;
  EXPECT_EQ(cache.GetContDataByModule(&time, out.data(), 3, 33, "1ksps", 0, false), 3);
  EXPECT_EQ(time, 600u - 90);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 16; ++c)
      ASSERT_EQ(out[r * 16 + c], Value(540 + 30 * r, c)) << r << " " << c;
  EXPECT_EQ(out[48], kSentinel);
  EXPECT_EQ(cache.GetContDataByModule(&time, out.data(), 3, 33, "1ksps", 540, true), 2);
  EXPECT_EQ(time, 540u);
  EXPECT_EQ(out[16 + 1], static_cast<float>(Value(600, 1) * static_cast<double>(0.15259f)));
  EXPECT_EQ(cache.GetContDataByModule(&time, out.data(), 3, 33, "nope", 0, false), -1);
  EXPECT_EQ(cache.GetContDataByModule(&time, out.data(), 3, 99, "1ksps", 0, false), 0);
  EXPECT_EQ(cache.GetContDataByModule(&time, out.data(), 3, 33, nullptr, 0, false), -1);
}

TEST_F(ContQueryTest, WindowsAreWholeWhileTheIntakeRuns) {
  // The receive thread files samples and spikes while a command thread reads: every window
  // holds consecutive samples (no half-written sample, no torn position).
  std::atomic<bool> done{false};
  std::thread intake([&] {
    FeedInt(1, "raw", 1, 20000);
    for (uint16_t i = 0; i < 200; ++i) Feed(cache, cachetest::Segment(2, StreamOf(2, "spk"), i + 1u, i));
    done = true;
  });
  const std::vector<unsigned> elec = {0, 1, 31};
  std::vector<float> out(3 * 50);
  uint64_t spikes = 0;
  unsigned reads = 0;
  while (!done || reads < 10) {
    ++reads;
    unsigned time = 0;
    const int n = cache.GetContDataRaw(&time, out.data(), 50, elec.data(), 3, 0);
    ASSERT_EQ(n, 50);
    // Samples dated before the first one (time 1) are missing, and so is the first while it
    // has not arrived (the window is placed at the configuration's time 1 then).
    for (unsigned k = 0; k < 3; ++k)
      for (unsigned i = 0; i < 50; ++i) {
        const auto t = static_cast<int32_t>(time + i);
        const float v = out[k * 50 + i];
        if (t < 1 || (t == 1 && v == -32768.f * 0.25f)) {
          ASSERT_EQ(v, -32768.f * 0.25f) << time;
          continue;
        }
        ASSERT_EQ(v, static_cast<float>(Value(static_cast<uint32_t>(t), elec[k]) * 0.25)) << time;
      }
    spikes += std::get<1>(cache.GetSpikesByElec({0})[0]);
  }
  intake.join();
  spikes += std::get<1>(cache.GetSpikesByElec({0})[0]);
  EXPECT_EQ(spikes, 200u);
}

}  // namespace

namespace {

// The windows of one read (the read 'cont' makes) end at one time on every front end: a
// front end whose newest sample is a few ticks older moves the read's end back rather than
// its own rows; one further behind than the late allowance shows the missing marker for what
// it has not delivered, never a shifted sample.
TEST_F(ContQueryTest, OneReadPutsEveryRowAtTheSameTimes) {
  struct Case {
    const char* name;
    uint32_t newest1, newest2;  // newest raw sample of front end 1 (module 1) and 2 (module 3)
    uint32_t end;               // where the read ends
    bool secondMissing;         // front end 2's row reads as missing
  };
  const std::vector<Case> cases = {
      {"second one tick behind", 1000, 999, 999, false},
      {"first one tick behind", 999, 1000, 999, false},
      {"second within the late allowance", 1000, 1000 - KivoCache::kLateTicks, 1000 - KivoCache::kLateTicks, false},
      {"second stopped", 2000, 1000, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoCache fresh;
    cachetest::Prime(fresh, *model);
    const auto* raw1 = model->FindStream(1, "raw");
    const auto* raw3 = model->FindStream(3, "raw");
    ASSERT_TRUE(raw1 && raw3);
    std::vector<int16_t> v(raw1->channels);
    for (uint32_t t = 1; t <= std::max(c.newest1, c.newest2); ++t) {
      for (unsigned ch = 0; ch < v.size(); ++ch) v[ch] = Value(t, ch);
      if (t <= c.newest1) Feed(fresh, Raw(1, raw1->number, t, v));
      if (t <= c.newest2) Feed(fresh, Raw(3, raw3->number, t, v));
    }
    const KivoCache::ContSource sources[] = {{0, 1, raw1->number}, {40, 3, raw3->number}};
    constexpr unsigned kCount = 200;
    std::vector<float> out(2 * kCount, kSentinel);
    unsigned time = 0;
    unsigned delivered[2] = {};
    ASSERT_EQ(fresh.GetContDataWindows(&time, out.data(), kCount, sources, 2, 0, true, false, delivered),
              static_cast<int>(kCount));
    EXPECT_EQ(time, c.end + 1 - kCount);
    EXPECT_EQ(Slice(out, 0, kCount), Expected(c.end + 1 - kCount, 1, kCount, 0, 0.25));
    if (c.secondMissing)
      EXPECT_EQ(Slice(out, kCount, kCount), std::vector<float>(kCount, -32768.f * 0.25f));
    else
      EXPECT_EQ(Slice(out, kCount, kCount), Expected(c.end + 1 - kCount, 1, kCount, 8, 0.25));
  }
}

// A read far larger than one copying step, made while the receive thread files samples:
// every window is whole (consecutive samples) and all rows share their times.
TEST_F(ContQueryTest, LargeReadsAreWholeWhileTheIntakeRuns) {
  const auto* raw1 = model->FindStream(1, "raw");
  const auto* raw3 = model->FindStream(3, "raw");
  ASSERT_TRUE(raw1 && raw3);
  std::atomic<bool> done{false};
  std::thread intake([&] {
    std::vector<int16_t> v(raw1->channels);
    for (uint32_t t = 1; t <= 40000; ++t) {
      for (unsigned ch = 0; ch < v.size(); ++ch) v[ch] = Value(t, ch);
      Feed(cache, Raw(1, raw1->number, t, v));
      Feed(cache, Raw(3, raw3->number, t, v));
    }
    done = true;
  });
  std::vector<KivoCache::ContSource> sources;
  for (unsigned e = 0; e < 64; ++e) sources.push_back({e, e < 32 ? 1u : 3u, e < 32 ? raw1->number : raw3->number});
  constexpr unsigned kCount = 3000;  // 2 rings x 3000 rows x 64 bytes: several steps
  std::vector<double> out(sources.size() * kCount);
  unsigned reads = 0;
  while (!done || reads < 3) {
    ++reads;
    unsigned time = 0;
    ASSERT_EQ(cache.GetContDataWindows(&time, out.data(), kCount, sources.data(),
                                       static_cast<unsigned>(sources.size()), 0, true, false, nullptr),
              static_cast<int>(kCount));
    for (size_t k = 0; k < sources.size(); ++k)
      for (unsigned i = 0; i < kCount; ++i) {
        const auto t = static_cast<int32_t>(time + i);
        const double got = out[k * kCount + i];
        if (t <= 1 && got == -32768.0 * 0.25) continue;  // before the first sample
        ASSERT_EQ(got, static_cast<float>(Value(static_cast<uint32_t>(t), sources[k].electrode % 32) * 0.25))
            << "electrode " << sources[k].electrode << " row " << i << " time " << time;
      }
  }
  intake.join();
}

}  // namespace
