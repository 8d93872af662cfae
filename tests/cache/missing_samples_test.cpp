// Samples that never arrived: every continuous window marks them missing (-32768, converted
// like a stored value), dates its first sample truly, and places the rows of a stream that
// stopped by the instrument's time. Also what the intake makes of a re-described stream and
// how lost waveform packets are counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
constexpr float kMissingRaw = -32768.f * 0.25f;  // "raw" converts 0.25 uV per count

int16_t Value(uint32_t t, unsigned c) { return static_cast<int16_t>((t % 1000) * 20 + c); }

class MissingSamplesTest : public ::testing::Test {
 protected:
  // A new connection whose configuration arrives at instrument time `time`.
  void Start(uint32_t time = 1) {
    cache = std::make_unique<KivoCache>();
    model = std::make_unique<InstrumentModel>(cachetest::SmallInstrument(2));
    cachetest::Prime(*cache, *model, time);
    ASSERT_TRUE(cache->IsInit());
  }
  void SetUp() override { Start(); }

  // Integer samples of a stream for times first, first + period, ..., last.
  void FeedInt(uint8_t module, const std::string& name, uint32_t first, uint32_t last) {
    const auto* s = model->FindStream(module, name);
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> v(s->channels);
    for (uint32_t t = first; t <= last; t += s->period) {
      for (unsigned c = 0; c < v.size(); ++c) v[c] = Value(t, c);
      Feed(*cache, Raw(module, s->number, t, v));
    }
  }

  // Raw windows of electrodes through the per-stream query and through the batched read
  // the commands use; both must give the same windows and the same start time.
  std::vector<float> RawWindows(const std::vector<unsigned>& elec, unsigned count, unsigned* time,
                                unsigned startTime = 0) {
    std::vector<float> out(count * elec.size() + 1, kSentinel);
    const int got = cache->GetContDataRaw(time, out.data(), count, elec.data(),
                                         static_cast<unsigned>(elec.size()), startTime);
    EXPECT_EQ(got, static_cast<int>(count));
    std::vector<KivoCache::ContSource> sources;
    for (unsigned e : elec) {
      KivoCache::ContSource s;
      s.electrode = e;
      s.module = static_cast<unsigned>(model->ElectrodeModule(e));
      s.stream = model->FindStream(s.module, "raw")->number;
      sources.push_back(s);
    }
    std::vector<float> batched(out.size(), kSentinel);
    unsigned batchedTime = 0;
    cache->GetContDataWindows(&batchedTime, batched.data(), count, sources.data(),
                             static_cast<unsigned>(sources.size()), startTime, true, false, nullptr);
    EXPECT_EQ(batched, out);
    EXPECT_EQ(batchedTime, *time);
    // Into doubles: exactly the float windows widened, missing samples included.
    std::vector<double> wide(out.size(), kSentinel);
    unsigned wideTime = 0;
    cache->GetContDataWindows(&wideTime, wide.data(), count, sources.data(),
                             static_cast<unsigned>(sources.size()), startTime, true, false, nullptr);
    EXPECT_EQ(wide, std::vector<double>(out.begin(), out.end()));
    EXPECT_EQ(wideTime, *time);
    EXPECT_EQ(out.back(), kSentinel);  // nothing past the windows
    out.pop_back();
    return out;
  }

  std::unique_ptr<InstrumentModel> model;
  std::unique_ptr<KivoCache> cache;
};

// The expected row: `missing` markers, then the samples stamped first, first + 1, ...,
// then `owed` markers.
std::vector<float> Row(unsigned missing, uint32_t first, unsigned real, unsigned c, unsigned owed = 0) {
  std::vector<float> w(missing, kMissingRaw);
  for (unsigned i = 0; i < real; ++i) w.push_back(static_cast<float>(Value(first + i, c) * 0.25));
  w.insert(w.end(), owed, kMissingRaw);
  return w;
}

std::vector<float> Part(const std::vector<float>& v, size_t from, size_t n) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                            v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Right after start the ring holds fewer samples than the window: the older part is
// missing, never the ring's initial zeros, and the start time is that of the first sample,
// also when the window reaches back before the clock's zero (modulo 2^32).
TEST_F(MissingSamplesTest, WindowRightAfterStartIsMissingBeforeTheFirstPacket) {
  FeedInt(1, "raw", 1000, 1199);
  unsigned time = 0;
  EXPECT_EQ(RawWindows({0, 5}, 300, &time), [] {
    auto w = Row(100, 1000, 200, 0);
    const auto w5 = Row(100, 1000, 200, 5);
    w.insert(w.end(), w5.begin(), w5.end());
    return w;
  }());
  EXPECT_EQ(time, 900u);

  Start(1);
  FeedInt(1, "raw", 2, 51);
  EXPECT_EQ(RawWindows({3}, 100, &time), Row(50, 2, 50, 3));
  EXPECT_EQ(time, static_cast<unsigned>(52 - 100));  // 2^32 - 48: before the clock's zero

  // A stream that has sent nothing yet: all missing, placed at the instrument's time.
  std::vector<float> lfp(10, kSentinel);
  const unsigned e0 = 0;
  EXPECT_EQ(cache->GetContDataLFP(&time, lfp.data(), 10, &e0, 1, 0), 10);
  EXPECT_EQ(lfp, std::vector<float>(10, -32768.f * model->FindStream(2, "lfp")->conversion));
  EXPECT_EQ(time, 51u + 1 - 10 * 30);
}

TEST_F(MissingSamplesTest, GapsReadMissingInEveryWindowForm) {
  FeedInt(1, "raw", 1000, 1099);
  FeedInt(1, "raw", 1110, 1199);  // 1100 .. 1109 never arrived
  unsigned time = 0;
  std::vector<float> want = Row(0, 1000, 100, 7);
  want.insert(want.end(), 10, kMissingRaw);
  const auto tail = Row(0, 1110, 90, 7);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(RawWindows({7}, 200, &time), want);
  EXPECT_EQ(time, 1000u);
  // By time: the samples after 1095.
  EXPECT_EQ(RawWindows({7}, 20, &time, 1095), Part(want, 96, 20));
  EXPECT_EQ(time, 1095u);
}

// Front end 2 stops while front end 1 goes on: its row is placed by the instrument's time
// and owes what it did not deliver, aligned with front end 1's row, never shifted to its
// own newest sample. A stream a few samples behind (one receive batch) is not stopped.
TEST_F(MissingSamplesTest, StoppedStreamOwesItsSamplesAndStaysAligned) {
  FeedInt(1, "raw", 1, 1000);
  FeedInt(3, "raw", 1, 1000);
  FeedInt(1, "raw", 1001, 2000);
  unsigned time = 0;
  // Electrode 0 on front end 1, electrode 40 on front end 2.
  auto rows = RawWindows({0, 40}, 300, &time);
  EXPECT_EQ(Part(rows, 0, 300), Row(0, 1701, 300, 0));
  EXPECT_EQ(Part(rows, 300, 300), Row(300, 0, 0, 8));
  EXPECT_EQ(time, 1701u);

  rows = RawWindows({40, 0}, 1200, &time);
  EXPECT_EQ(Part(rows, 0, 1200), Row(0, 801, 200, 8, 1000));
  EXPECT_EQ(Part(rows, 1200, 1200), Row(0, 801, 1200, 0));
  EXPECT_EQ(time, 801u);

  // By time: after 900, both up to the instrument's time.
  rows = RawWindows({40}, 1100, &time, 900);
  EXPECT_EQ(rows, Row(0, 901, 100, 8, 1000));
  EXPECT_EQ(time, 900u);

  // Front end 2 catches up to ten ticks behind: it keeps up, its window ends at its own
  // newest sample.
  FeedInt(3, "raw", 1001, 1990);
  rows = RawWindows({40}, 100, &time);
  EXPECT_EQ(rows, Row(0, 1891, 100, 8));
  EXPECT_EQ(time, 1891u);
}

// After a clock reset the rings start again at the new time: the part of a window older
// than the first sample after the reset is missing (never the previous run's samples), and
// the start time is the true one of the new clock.
TEST_F(MissingSamplesTest, ClockResetReadsMissingBeforeTheNewRun) {
  Start(890000);
  FeedInt(1, "raw", 890001, 891000);
  Feed(*cache, cachetest::Packet(1, 0, 1, 100, 0, 0, 0));  // the clock starts again ...
  Feed(*cache, cachetest::Packet(1, 0, 1, 130, 0, 0, 0));  // ... confirmed
  EXPECT_EQ(cache->GetClockCounts().resets, 1u);
  unsigned time = 0;
  // Before any sample of the new run: everything missing, placed at the new clock.
  EXPECT_EQ(RawWindows({2}, 50, &time), Row(50, 0, 0, 2));
  EXPECT_EQ(time, 131u - 50);
  FeedInt(1, "raw", 131, 230);
  EXPECT_EQ(RawWindows({2}, 300, &time), Row(200, 131, 100, 2));
  EXPECT_EQ(time, static_cast<unsigned>(231 - 300));
}

// A stream re-described with another channel count no longer fits its ring: that is a
// configuration change, not a stream of silently dropped packets. The same descriptor
// again is not.
TEST_F(MissingSamplesTest, ChangedChannelCountIsAConfigurationChange) {
  const auto* raw = model->FindStream(1, "raw");
  ASSERT_NE(raw, nullptr);
  Feed(*cache, cachetest::Config(1, raw->descId, *model->Property(1, raw->descId)));
  EXPECT_EQ(cache->GetStatus(), 0);
  cachetest::Bytes changed = *model->Property(1, raw->descId);
  changed[8] = 16;  // channel count, low byte
  changed[9] = 0;
  Feed(*cache, cachetest::Config(1, raw->descId, changed));
  EXPECT_EQ(cache->GetStatus(), 4);
}

// "Lost" counts the packets a jump of the counter skipped, not the jumps, and the counter
// is followed across reads: a loss right after a read is reported by the next one, once.
TEST_F(MissingSamplesTest, LostSpikePacketsAreCountedAndReportedOnce) {
  const uint8_t module = 2;  // processing module of front end 1
  const auto stream = static_cast<uint8_t>(model->FindStream(module, "spk")->number + 4);
  auto spike = [&](uint32_t t, uint16_t seq) { Feed(*cache, cachetest::Segment(module, stream, t, seq)); };
  auto read = [&] {
    const auto blocks = cache->GetSpikesByElec({4});
    EXPECT_EQ(blocks.size(), 1u);
    return std::make_pair(std::get<1>(blocks[0]), std::get<2>(blocks[0]));
  };
  spike(1000, 10);
  spike(1001, 11);
  spike(1002, 19);  // 12 .. 18: seven packets lost in one jump
  EXPECT_EQ(read(), std::make_pair(uint64_t{3}, uint64_t{7}));
  spike(1003, 22);  // right after the read: 20 and 21 lost
  spike(1004, 23);
  EXPECT_EQ(read(), std::make_pair(uint64_t{2}, uint64_t{2}));
  EXPECT_EQ(read(), std::make_pair(uint64_t{0}, uint64_t{0}));
  // The count form takes the same report; a step back loses nothing, the counter's wrap is
  // a step like any other.
  spike(1005, 26);
  EXPECT_EQ(cache->GetSpikeCountsByElec({4}).at(0), std::make_pair(uint64_t{1}, uint64_t{2}));
  spike(1006, 0xFFFE);
  spike(1007, 0xFFFF);
  spike(1008, 0);
  spike(1009, 2);
  EXPECT_EQ(cache->GetSpikeCountsByElec({4}).at(0), std::make_pair(uint64_t{4}, uint64_t{1}));
}

}  // namespace
