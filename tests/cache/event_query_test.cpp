// Spike, stimulation and digital-event queries of the cache: where each electrode's
// segments are found, the emptying rules, exception texts and the copying forms.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CacheTestSupport.h"
#include "cache/KivoCache.h"
#include "sim/InstrumentModel.h"

namespace {

using cachetest::Feed;
using kivo::KivoDigitalEventPacket;
using kivo::KivoSegmentDataPacketFixed;
using kivo::sim::InstrumentModel;

// Each test gets a fresh cache primed from a model with two front ends, of which only the first
// has stimulation streams. Spikes() and Stims() then place segments on the module and stream that
// the queries look up for an electrode.
class EventQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstrumentModel::Options o = cachetest::SmallInstrument(2);
    o.stimFrontEnds = 1;  // front end 2 (module 3) has no "stim" streams
    model = std::make_unique<InstrumentModel>(o);
    cachetest::Prime(cache, *model);
    ASSERT_TRUE(cache.IsInit());
  }

  // Feeds `n` spikes of an electrode to module m + 1, stream ("spk") + channel.
  void Spikes(unsigned electrode, unsigned n, uint32_t t0 = 1000, uint16_t seq0 = 0) {
    const auto module = static_cast<uint8_t>(model->ElectrodeModule(electrode) + 1);
    // The channel within a front end is the electrode number modulo 32, so electrode 37 lands on
    // "spk" + 5.
    const auto stream = static_cast<uint8_t>(model->FindStream(module, "spk")->number + electrode % 32);
    for (unsigned i = 0; i < n; ++i)
      Feed(cache, cachetest::Segment(module, stream, t0 + i, static_cast<uint16_t>(seq0 + i)));
  }
  void Stims(unsigned electrode, unsigned n) {
    const auto module = static_cast<uint8_t>(model->ElectrodeModule(electrode));
    // Stimulation goes to the electrode's own module, not module + 1, and every call restarts
    // times at 2000 and sequences at 0.
    const auto stream = static_cast<uint8_t>(model->FindStream(module, "stim")->number + electrode % 32);
    for (unsigned i = 0; i < n; ++i)
      Feed(cache, cachetest::Segment(module, stream, 2000 + i, static_cast<uint16_t>(i)));
  }

  std::unique_ptr<InstrumentModel> model;
  KivoCache cache;
};

// Each entry holds the records, the event count and the lost count. A read empties that
// electrode's ring, so a second read gives an empty block with zero counts.
TEST_F(EventQueryTest, SpikesAreTakenOnce) {
  Spikes(5, 3);
  auto first = cache.GetSpikesByElec({5});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<0>(first[0]).size(), 3u);
  EXPECT_EQ(std::get<1>(first[0]), 3u);
  auto second = cache.GetSpikesByElec({5});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::get<0>(second[0]).empty());
  EXPECT_EQ(std::get<1>(second[0]), 0u);
  EXPECT_EQ(std::get<2>(second[0]), 0u);

  // Counting empties too.
  Spikes(5, 4);
  // Counting drains the ring just as reading does, so the spike read after it finds nothing.
  EXPECT_EQ(cache.GetSpikeCountsByElec({5}), (std::vector<KivoCache::SegmentCounts>{{4, 0}}));
  EXPECT_TRUE(std::get<0>(cache.GetSpikesByElec({5})[0]).empty());
}

// Blocks come back in the order the electrodes were asked for, not the order they were fed: 37, 5,
// 36 gives times 5000, 7000, 6000.
TEST_F(EventQueryTest, ElectrodeStreamsAndOrder) {
  // Electrode 37: port 0, front end 1, channel 5: module 4, stream ("spk") + 5.
  Spikes(37, 2, 5000);
  Spikes(36, 1, 6000);
  Spikes(5, 1, 7000);
  const auto blocks = cache.GetSpikesByElec({37, 5, 36});
  ASSERT_EQ(blocks.size(), 3u);
  const auto& r37 = std::get<0>(blocks[0]);
  ASSERT_EQ(r37.size(), 2u);
  EXPECT_EQ(r37[0].module(), 4);
  EXPECT_EQ(r37[0].stream(), model->FindStream(4, "spk")->number + 5);
  EXPECT_EQ(r37[1].time(), 5001u);
  EXPECT_EQ(std::get<0>(blocks[1])[0].time(), 7000u);
  EXPECT_EQ(std::get<0>(blocks[2])[0].time(), 6000u);
  // Records are whole packet images.
  EXPECT_EQ(r37[0].size(), 30);
  EXPECT_EQ(r37[0].unit(), 3);
  EXPECT_EQ(r37[0].sample(51), 51);
}

TEST_F(EventQueryTest, SequenceJumpsAreCounted) {
  Spikes(2, 2, 100, 10);
  // Sequences 10, 11 then 15 skip 12, 13 and 14, so the counts are 3 events and 3 lost.
  Spikes(2, 1, 200, 15);  // 11 -> 15: one jump, three packets lost
  const auto c = cache.GetSpikeCountsByElec({2});
  EXPECT_EQ(c[0], (KivoCache::SegmentCounts{3, 3}));
}

// The list forms walk the electrodes in order, so electrode 5 is drained before 99999 throws and 6
// is never reached. The single-electrode forms touch no other buffer. The exception text is the
// method name followed directly by the message.
TEST_F(EventQueryTest, UnknownElectrodeThrowsAfterEmptyingEarlierBuffers) {
  const std::string block = "GetSegmentBlockCould not find electrode";
  const std::string count = "GetSegmentCountByElecCould not find electrode";
  struct Case {
    std::string text;
    bool stim;
    bool emptiesElectrode5;
    std::function<void(KivoCache&)> call;
  };
  const std::vector<Case> cases = {
      {block, false, true, [](KivoCache& c) { c.GetSpikesByElec({5, 99999, 6}); }},
      {block, true, true, [](KivoCache& c) { c.GetStimDataByElec({5, 99999, 6}); }},
      {count, false, true, [](KivoCache& c) { c.GetSpikeCountsByElec({5, 99999, 6}); }},
      {count, true, true, [](KivoCache& c) { c.GetStimCountsByElec({5, 99999, 6}); }},
      {block, false, false, [](KivoCache& c) { c.GetSegmentBlock(99999, false); }},
      {count, true, false, [](KivoCache& c) { c.GetSegmentCountByElec(99999, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Spikes(5, 2);
    Stims(5, 2);
    Spikes(6, 2);
    Stims(6, 2);
    try {
      c.call(cache);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // Only list-form calls drain electrode 5 of the kind asked for; the single-electrode calls
    // leave its 2 segments.
    const uint64_t left = c.emptiesElectrode5 ? 0 : 2;
    EXPECT_EQ(cache.GetSegmentCountByElec(5, c.stim), (KivoCache::SegmentCounts{left, 0}));
    // The other kind (spike or stim) of electrode 5 is never touched, so it still holds 2.
    EXPECT_EQ(cache.GetSegmentCountByElec(5, !c.stim), (KivoCache::SegmentCounts{2, 0}));
    // The electrode after the failing one is not reached.
    EXPECT_EQ(cache.GetSegmentCountByElec(6, c.stim), (KivoCache::SegmentCounts{2, 0}));
    // This, together with the counting reads above it, empties every ring the case filled, so the
    // next case starts from empty buffers.
    cache.GetSegmentCountByElec(6, !c.stim);
  }
}

TEST_F(EventQueryTest, StimulationWaveforms) {
  Stims(3, 2);
  // Electrode 40 sits on front end 2, which has no "stim" stream. The answer is an empty block,
  // not an exception.
  const auto blocks = cache.GetStimDataByElec({3, 40});  // 40: front end without "stim"
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(std::get<0>(blocks[0]).size(), 2u);
  EXPECT_EQ(std::get<0>(blocks[0])[0].module(), 1);
  EXPECT_TRUE(std::get<0>(blocks[1]).empty());
  EXPECT_EQ(std::get<1>(blocks[1]), 0u);
  // Both counts are zero because the read just above already emptied electrode 3's ring.
  EXPECT_EQ(cache.GetStimCountsByElec({3, 40}),
            (std::vector<KivoCache::SegmentCounts>{{0, 0}, {0, 0}}));
}

TEST_F(EventQueryTest, CopyingForms) {
  Spikes(9, 25);
  std::vector<KivoSegmentDataPacketFixed> out(11);
  std::vector<int> seq(11, -1);
  out[10].bytes[4] = 0xAB;
  // Of 25 spikes, only the newest 10 are copied, oldest first (times 1015..1024, sequences
  // 15..24). The return value is the full 25.
  EXPECT_EQ(cache.GetSpikeData(out.data(), seq.data(), 10, 9), 25);
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].time(), 1015u + i);
    EXPECT_EQ(seq[i], static_cast<int>(15 + i));
  }
  // The marker byte and the -1 past `max` stay unchanged, which shows nothing is written beyond
  // the first 10 slots.
  EXPECT_EQ(out[10].bytes[4], 0xAB);
  EXPECT_EQ(seq[10], -1);
  EXPECT_EQ(cache.GetSpikeData(out.data(), seq.data(), 10, 9), 0);  // emptied

  Stims(1, 2);
  EXPECT_EQ(cache.GetStimData(out.data(), nullptr, 10, 1), 2);
  EXPECT_EQ(out[1].time(), 2001u);

  struct Case {
    const char* name;
    int answer;
    int got;
  };
  // The calls run in order while the vector is built. An unknown electrode, or one whose module
  // has no "spk" stream, gives -1. A front end without "stim", or an unknown module, gives 0.
  const std::vector<Case> cases = {
      {"spikes of an unknown electrode", -1, cache.GetSpikeData(out.data(), nullptr, 10, 99999)},
      {"stimulation of an unknown electrode", -1, cache.GetStimData(out.data(), nullptr, 10, 99999)},
      {"stimulation of a front end without stim", 0, cache.GetStimData(out.data(), nullptr, 10, 40)},
      // Analog inputs: module 34 has no "spk" stream.
      {"spikes of an analog input", -1, cache.GetSpikeData(out.data(), nullptr, 10, 10241)},
      {"segment data of an unknown module", 0, cache.GetSegmentData(out.data(), nullptr, 10, 99, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.answer) << c.name;

  testing::internal::CaptureStderr();
  // A stream that holds no segments is reported on stderr and answered with -1.
  EXPECT_EQ(cache.GetSegmentData(out.data(), nullptr, 10, 2, 1), -1);  // stream 1 is "lfp"
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "KivoCache::GetSegmentData - invalid stream\n");

  // By module and stream number directly; a null output discards.
  Spikes(0, 3);
  const unsigned spk0 = model->FindStream(2, "spk")->number;
  EXPECT_EQ(cache.GetSegmentData(nullptr, nullptr, 10, 2, spk0), 0);
  EXPECT_EQ(cache.GetSegmentData(out.data(), nullptr, 10, 2, spk0), 0);
}

TEST_F(EventQueryTest, DigitalInput) {
  const auto* digin = model->FindStream(34, "digin");
  ASSERT_NE(digin, nullptr);
  for (uint16_t i = 0; i < 3; ++i) {
    auto p = cachetest::Digital(34, 300u + i, i);
    // Byte 3 of the packet is its stream field; it is set to module 34's "digin" stream number.
    p[3] = digin->number;
    Feed(cache, p);
  }
  std::vector<KivoDigitalEventPacket> out(1024);
  std::vector<int> seq(1024);
  EXPECT_EQ(cache.GetDigitalInput(out.data(), seq.data(), 1024), 3);
  // Each record is a fixed-size copy of the packet.
  EXPECT_EQ(sizeof(KivoDigitalEventPacket), 28u);
  EXPECT_EQ(out[2].time(), 302u);
  EXPECT_EQ(out[2].parallel(), 0x55);
  EXPECT_EQ(seq[2], 2);
  EXPECT_EQ(cache.GetDigitalInput(out.data(), seq.data(), 1024), 0);

  // Without module 34 the answer is 0.
  InstrumentModel::Options o = cachetest::SmallInstrument(1);
  // With no digital module present, the query answers 0 rather than failing.
  o.digital = false;
  const InstrumentModel noDigital(o);
  KivoCache other;
  cachetest::Prime(other, noDigital);
  EXPECT_EQ(other.GetDigitalInput(out.data(), seq.data(), 1024), 0);
}

}  // namespace
