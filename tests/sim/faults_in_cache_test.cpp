// The simulator's faults as the cache receives them: error messages are queued, malformed
// and absurd packets change nothing, sequence faults show as gaps, a new module makes the
// configuration incomplete until its properties arrive, a clock reset restarts the streams,
// a packet stamped far ahead is dropped and a stream's new channel count is a configuration
// change.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoStreamDescriptors.h"
#include "sim/DataFormula.h"
#include "sim/Instrument.h"

using namespace kivo::sim;

namespace {

void Feed(KivoCache& cache, const Bytes& p) {
  kivo::KivoPacket packet(p.data(), p.size());
  cache.ProcKivoPacket(&packet);
}

void Drain(Instrument& inst, KivoCache& cache) {
  Bytes p;
  while (inst.PopOutbox(p)) Feed(cache, p);
}

struct FaultsInCache : ::testing::Test {
  void SetUp() override {
    Instrument::Options o;
    o.model.frontEnds = 2;
    o.data.digitalPeriod = digitalPeriod;
    inst = std::make_unique<Instrument>(o);
    inst->SetTime(3000, Instrument::Clock::now());
    for (const Bytes& p : inst->Model().ConfigPackets(3000)) Feed(cache, p);
    ASSERT_TRUE(cache.IsInit());
  }
  std::unique_ptr<Instrument> inst;
  KivoCache cache;
  uint32_t digitalPeriod = 3000;
};

}  // namespace

TEST_F(FaultsInCache, ErrorMessageIsQueued) {
  inst->QueueError(6, 17, 1, 2, 3, "front end overheated");
  Drain(*inst, cache);
  auto lock = cache.GetLock();
  ASSERT_EQ(cache.GetErrorBuffer(lock).Size(), 1);
  const ErrorMessage m = cache.GetErrorBuffer(lock).Pop();
  EXPECT_EQ(m.level, 6u);
  EXPECT_EQ(m.number, 17u);
  EXPECT_EQ(m.text, "front end overheated");
  EXPECT_TRUE(m.RequiresError());
}

TEST_F(FaultsInCache, MalformedPacketsLeaveTheCacheReady) {
  for (Malformed kind : {Malformed::TruncatedContinuous, Malformed::TruncatedSegment, Malformed::AbsurdDescriptor}) {
    inst->SendMalformed(kind);
    Drain(*inst, cache);
  }
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 0);
  // Size 0..2 packets are the links' business (they resynchronise); their bytes are built.
  for (Malformed kind : {Malformed::Size0, Malformed::Size1, Malformed::Size2}) {
    inst->SendMalformed(kind);
    Bytes p;
    ASSERT_TRUE(inst->PopOutbox(p));
    EXPECT_LT(p[0], 3);
  }
}

TEST_F(FaultsInCache, AddedModuleMakesTheConfigurationIncompleteUntilItArrives) {
  const uint8_t id = inst->AddModule();
  Bytes p;
  ASSERT_TRUE(inst->PopOutbox(p));  // the new module's descriptor first
  Feed(cache, p);
  EXPECT_FALSE(cache.IsInit());
  Drain(*inst, cache);  // its properties and the processor descriptor with one more module
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetNumProperties(id), static_cast<int>(inst->Model().PropertyCount(id)));
}

// ---- The instrument's clock as the cache follows it (data generated straight into it).

namespace {

struct ClockFaultsInCache : FaultsInCache {
  ClockFaultsInCache() { digitalPeriod = 1; }  // a digital event every tick
  void SetUp() override {
    FaultsInCache::SetUp();
    raw = inst->Model().FindStream(fe, "raw")->number;
  }
  // Generates [from, to) into the cache, with the outbox (malformed packets) first.
  void Run(uint64_t from, uint64_t to) {
    Drain(*inst, cache);
    kivo::sim::CollectingSink sink;
    inst->Generator().Generate(from, to, sink);
    for (const auto& p : sink.data) Feed(cache, p);
    inst->SetTime(to, Instrument::Clock::now());
  }
  // The newest `count` raw samples of the first electrode, and the start time.
  std::vector<float> NewestRaw(unsigned count, unsigned* start) {
    std::vector<float> out(count);
    const unsigned e = inst->Model().Electrodes().front();
    EXPECT_EQ(cache.GetContDataRaw(start, out.data(), count, &e, 1, 0), static_cast<int>(count));
    return out;
  }
  // Windows come scaled to physical units.
  float Scaled(int16_t v) const {
    return static_cast<float>(v * static_cast<double>(inst->Model().FindStream(fe, "raw")->conversion));
  }
  size_t Missing(const std::vector<float>& window) const {
    return static_cast<size_t>(std::count(window.begin(), window.end(), Scaled(-32768)));
  }
  DigitalEventBuffer& Digital(const KivoCache::Lock& held) {
    return *cache.GetModuleDataLocked(held, KivoCache::kDigitalModule)->GetEventDataBuffer();
  }
  const uint8_t fe = InstrumentModel::FrontEndModule(0);
  uint8_t raw = 0;
};

}  // namespace

// The instrument restarts its clock after a long run: the rings start again at the new time
// (readable at once, nothing missing for the step back), the event counters are not taken
// for 25,000 lost events, and drops after the reset are counted as before.
TEST_F(ClockFaultsInCache, ClockResetRestartsTheStreamsAndLaterDropsCount) {
  Run(3000, 43000);  // the digital counter passes 40000

  inst->Generator().RestartSequences();
  Run(0, 600);
  const KivoCache::ClockCounts counts = cache.GetClockCounts();
  EXPECT_EQ(counts.resets, 1u);
  EXPECT_LT(counts.lastResetTime, 30u);
  unsigned start = 0;
  const std::vector<float> w = NewestRaw(300, &start);
  EXPECT_EQ(start, 599u + 1 - 300);
  const unsigned e = inst->Model().Electrodes().front();
  for (unsigned i = 0; i < w.size(); ++i)
    ASSERT_EQ(w[i], Scaled(SampleValue(fe, raw, e % 32, start + i))) << i;
  EXPECT_LT(cache.GetTAVUTime(), 600u);
  {
    const auto lock = cache.GetLock();
    EXPECT_TRUE(Digital(lock).GetMissingEvents().empty());
  }

  inst->Generator().Drop(fe, raw, 100);
  inst->Generator().Drop(KivoCache::kDigitalModule, 1, 7);
  Run(600, 3600);
  EXPECT_EQ(Missing(NewestRaw(3000, &start)), 100u);
  const auto lock = cache.GetLock();
  const auto gaps = Digital(lock).GetMissingEvents();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].second, 8u);
}

// One packet stamped three hours ahead is dropped and counted; it neither blanks the ring
// nor hides the real drop that follows.
TEST_F(ClockFaultsInCache, FutureStampedPacketIsDroppedAndRealDropsStillCount) {
  Run(3000, 6000);
  inst->SendMalformed(Malformed::FutureTime);
  inst->Generator().Drop(fe, raw, 100);
  Run(6000, 9000);
  EXPECT_EQ(cache.GetClockCounts().droppedPackets, 1u);
  EXPECT_EQ(cache.GetClockCounts().resets, 0u);
  unsigned start = 0;
  EXPECT_EQ(Missing(NewestRaw(3000, &start)), 100u);
  EXPECT_EQ(start, 6000u);
  EXPECT_LT(cache.GetTAVUTime(), 9000u);
}

// A stream's new sample period is followed by its ring: windows after the change hold the
// samples at the new cadence, with no missing values for the slower rate.
TEST_F(ClockFaultsInCache, NewSamplePeriodIsFollowedByTheRing) {
  const uint8_t pm = InstrumentModel::ProcessingModule(0);
  const auto* lfp = inst->Model().FindStream(pm, "lfp");
  ASSERT_EQ(lfp->period, 30);
  Run(3000, 6000);
  ASSERT_TRUE(inst->ChangeStreamPeriod(pm, lfp->number, 60));
  Run(6000, 12000);
  std::vector<float> out(50);
  unsigned start = 0;
  const unsigned e = inst->Model().Electrodes().front();
  ASSERT_EQ(cache.GetContDataLFP(&start, out.data(), 50, &e, 1, 0), 50);
  EXPECT_EQ(start, 11940u + 1 - 50 * 60);
  const double factor = lfp->conversion;
  for (unsigned i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], static_cast<float>(SampleValue(pm, lfp->number, e % 32, 9000 + 60 * i) * factor)) << i;
}

// A stream re-described with another channel count: its descriptor and its packets carry the
// new count from then on, and the cache takes it for a configuration change. Counts outside
// 1 .. the channels the stream was built with are refused.
TEST_F(ClockFaultsInCache, ChangedChannelCountReachesDescriptorPacketsAndCache) {
  Run(3000, 3300);
  EXPECT_FALSE(inst->ChangeStreamChannels(fe, raw, 0));
  EXPECT_FALSE(inst->ChangeStreamChannels(fe, raw, 33));
  EXPECT_FALSE(inst->ChangeStreamChannels(fe, 200, 16));
  EXPECT_EQ(cache.GetStatus(), 0);
  auto rawPackets = [&](uint32_t t) {
    kivo::sim::CollectingSink sink;
    inst->Generator().Generate(t, t + 1, sink);
    std::vector<size_t> counts;
    for (const auto& p : sink.data) {
      const kivo::KivoPacket packet(p.data(), p.size());
      if (packet.module() == fe && packet.stream() == raw)
        counts.push_back(kivo::KivoContinuousPacket(packet).Int16Count());
    }
    return counts;
  };
  EXPECT_EQ(rawPackets(3300), std::vector<size_t>{32});
  ASSERT_TRUE(inst->ChangeStreamChannels(fe, raw, 16));
  const auto* s = inst->Model().Stream(fe, raw);
  EXPECT_EQ(s->channels, 16);
  const Bytes& desc = *inst->Model().Property(fe, s->descId);
  EXPECT_EQ(kivo::KivoOutputStreamDesc(kivo::ByteView(desc.data(), desc.size())).channelCount(), 16);
  EXPECT_EQ(rawPackets(3301), std::vector<size_t>{16});
  Drain(*inst, cache);
  EXPECT_EQ(cache.GetStatus(), 4);
  ASSERT_TRUE(inst->ChangeStreamChannels(fe, raw, 32));
  EXPECT_EQ(rawPackets(3302), std::vector<size_t>{32});
}
