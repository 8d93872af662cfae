// The cache's intake: dispatch rows, initialisation and status, instrument time, the
// electrode index, operators and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "CacheTestSupport.h"
#include "protocol/KivoErrorMessage.h"

#ifdef _WIN32
#include <cstdlib>
// The C runtime of Windows names it differently.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
#endif

using namespace cachetest;
using kivo::sim::InstrumentModel;

namespace {

unsigned LastTime(KivoCache& cache, unsigned module, unsigned stream) {
  auto lock = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(lock, module);
  const auto* ring = md ? md->GetContDataBuffer(stream) : nullptr;
  return ring ? ring->GetLastTime() : 0xFFFFFFFFu;
}

unsigned SegmentCount(KivoCache& cache, unsigned module, unsigned stream) {
  auto lock = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(lock, module);
  const auto* ring = md ? md->GetSpikeDataBuffer(stream) : nullptr;
  return ring ? ring->Size() : 0xFFFFFFFFu;
}

unsigned DigitalCount(KivoCache& cache) {
  auto lock = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(lock, 34);
  const auto* ring = md ? md->GetEventDataBuffer() : nullptr;
  return ring ? ring->Size() : 0xFFFFFFFFu;
}

std::vector<int16_t> Samples(size_t n, int16_t v = 7) { return std::vector<int16_t>(n, v); }

class PrimedCache : public ::testing::Test {
 protected:
  void SetUp() override { Prime(cache, model); }
  InstrumentModel model{SmallInstrument(2)};
  KivoCache cache;
  const uint8_t fe = InstrumentModel::FrontEndModule(0);      // 1
  const uint8_t proc = InstrumentModel::ProcessingModule(0);  // 2
};

}  // namespace

TEST(CacheStatus, FreshThenTimeThenModules) {
  KivoCache cache;
  EXPECT_EQ(cache.GetStatus(), 1);
  EXPECT_FALSE(cache.IsInit());
  Feed(cache, Packet(1, 0, 1, 1000, 0, 0, 0));
  EXPECT_EQ(cache.GetStatus(), 2);
  EXPECT_EQ(cache.GetTAVUTime(), 1000u);
}

// The link's "time since the newest packet" moves with the instrument's packets only: an
// operator's (processor 150) does not make a silent instrument look alive.
TEST(CacheStatus, NewestPacketTimeCountsInstrumentPacketsOnly) {
  KivoCache cache;
  EXPECT_LT(cache.MsSinceLastPacket(), 0.0);
  Feed(cache, Packet(150, 0, 0, 0, 0, 0, 0));
  EXPECT_LT(cache.MsSinceLastPacket(), 0.0);
  Feed(cache, Packet(1, 0, 1, 1000, 0, 0, 0));
  const double fresh = cache.MsSinceLastPacket();
  EXPECT_GE(fresh, 0.0);
  EXPECT_LT(fresh, 1000.0);
}

TEST(CacheStatus, HaveModulesExactlyAtCountPlusOne) {
  KivoCache cache;
  ProcessorModule(3).FeedTo(cache);
  EXPECT_FALSE(cache.HaveModules());
  for (uint8_t id : {1, 2}) OneStreamModule(id).FeedTo(cache);
  EXPECT_FALSE(cache.HaveModules());
  EXPECT_EQ(cache.GetStatus(), 2);
  OneStreamModule(3).FeedTo(cache);
  EXPECT_TRUE(cache.HaveModules());
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 0);
}

TEST(CacheStatus, MissingPropertyGivesStatus3UntilItArrives) {
  KivoCache cache;
  ProcessorModule(1).FeedTo(cache);
  MiniModule m = OneStreamModule(1);
  const auto packets = m.Packets();
  for (size_t k = 0; k + 1 < packets.size(); ++k) Feed(cache, packets[k]);
  EXPECT_EQ(cache.GetStatus(), 3);
  EXPECT_EQ(cache.GetBadModules(), std::vector<int>{1});
  EXPECT_EQ(cache.GetMissingPropIds(1), std::vector<int>{4});
  EXPECT_EQ(cache.GetNumProperties(1), 5);
  EXPECT_EQ(cache.GetNumProperties(9), -1);
  EXPECT_TRUE(cache.GetMissingPropIds(9).empty());
  Feed(cache, packets.back());
  EXPECT_EQ(cache.GetStatus(), 0);
  EXPECT_TRUE(cache.GetBadModules().empty());
}

TEST_F(PrimedCache, FullConfigurationInitialisesAndIndexesElectrodes) {
  ASSERT_EQ(cache.GetStatus(), 0);
  for (unsigned e : model.Electrodes()) EXPECT_EQ(cache.GetHWModule(e), model.ElectrodeModule(e)) << e;
  EXPECT_EQ(cache.GetHWModule(37), 3);
  EXPECT_EQ(cache.GetHWModule(10240 + 3), 33);
  EXPECT_EQ(cache.GetHWModule(10240 + 16), -1);  // "Analog Out 1" has no electrode
  EXPECT_EQ(cache.GetHWModule(64), -1);          // no third front end
}

TEST_F(PrimedCache, UnknownModuleConfigurationIsDroppedAndRechecked) {
  // Not a module descriptor: dropped; it clears the flag, and the check at the end of the
  // same dispatch finds the module set still complete.
  Feed(cache, Config(40, 1, kivo::KivoBool::Build(true)));
  EXPECT_EQ(cache.GetNumProperties(40), -1);
  EXPECT_TRUE(cache.IsInit());
}

TEST_F(PrimedCache, UnknownModuleDescriptorClearsInitialisedAndDataAreDropped) {
  MiniModule extra(40, 8, 1, 2);
  Feed(cache, Config(40, 0, extra.props[0]));
  EXPECT_FALSE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 2);  // one module more than the processor announced
  Feed(cache, Raw(fe, 1, 500, Samples(32)));
  EXPECT_EQ(LastTime(cache, fe, 1), 0u);
}

TEST_F(PrimedCache, NewModuleDescriptorCreatesStoreAndRepeatIsFiledAsProperty0) {
  MiniModule extra(40, 8, 1, 2, "first label");
  Feed(cache, Config(40, 0, extra.props[0]));
  EXPECT_FALSE(cache.IsInit());
  EXPECT_EQ(cache.GetNumProperties(40), 2);
  MiniModule again(40, 8, 1, 2, "second label");
  Feed(cache, Config(40, 0, again.props[0]));
  auto lock = cache.GetLock();
  EXPECT_EQ(cache.GetModuleDataLocked(lock, 40)->ModuleLabel(), "second label");
}

TEST_F(PrimedCache, DataFromUnknownModuleMakesStatus4ForGood) {
  Feed(cache, Raw(40, 1, 500, Samples(32)));
  EXPECT_EQ(cache.GetStatus(), 4);
  MiniModule extra(40, 8, 1, 2);
  extra.FillRest().FeedTo(cache);
  Feed(cache, Packet(1, 0, 1, 700, 0, 0, 0));
  EXPECT_EQ(cache.GetStatus(), 4);
}

TEST_F(PrimedCache, ContinuousDispatchRows) {
  struct Row {
    const char* what;
    uint8_t flags;
    bool filed;
  };
  const Row rows[] = {
      {"flag 0x04", 0x04, false}, {"flag 0x08", 0x08, false}, {"flag 0x0C", 0x0C, false},
      {"flag 0x01", 0x01, true},  {"flag 0x02", 0x02, true},
  };
  uint32_t t = 1000;
  for (const auto& row : rows) {
    const unsigned before = LastTime(cache, fe, 1);
    Feed(cache, Raw(fe, 1, ++t, Samples(32), row.flags));
    EXPECT_EQ(LastTime(cache, fe, 1), row.filed ? t : before) << row.what;
    EXPECT_EQ(cache.GetStatus(), 0) << row.what;
  }
}

TEST_F(PrimedCache, DataPacketsDroppedWithoutStateChange) {
  const int spk = [&] {
    auto lock = cache.GetLock();
    return cache.GetModuleDataLocked(lock, proc)->GetStreamId("spk");
  }();
  ASSERT_GT(spk, 0);
  // Module 0 data, an unknown stream type, a segment for a stream with no segment ring,
  // a segment packet cut short: nothing is filed, nothing is flagged.
  Feed(cache, Raw(0, 1, 50, Samples(32)));
  Feed(cache, Packet(1, fe, 1, 60, 9, 0, 0, Bytes(64, 1)));
  Feed(cache, Segment(proc, 1, 70, 1));
  Bytes cut = Segment(proc, static_cast<uint8_t>(spk), 80, 1);
  cut[0] = 20;
  cut.resize(80);
  Feed(cache, cut);
  EXPECT_EQ(SegmentCount(cache, proc, spk), 0u);
  EXPECT_EQ(cache.GetStatus(), 0);
  Feed(cache, Segment(proc, static_cast<uint8_t>(spk), 90, 1));
  EXPECT_EQ(SegmentCount(cache, proc, spk), 1u);
}

TEST_F(PrimedCache, ShortContinuousPacketIsDroppedAndMissingRingInvalidates) {
  Feed(cache, Raw(fe, 1, 100, Samples(30)));  // two channels short of the stream's 32
  EXPECT_EQ(LastTime(cache, fe, 1), 0u);
  EXPECT_EQ(cache.GetStatus(), 0);
  Feed(cache, Raw(fe, 200, 100, Samples(32)));  // no such stream
  EXPECT_EQ(cache.GetStatus(), 4);
}

TEST_F(PrimedCache, FloatStreamsGoToFloatRings) {
  const int hires = [&] {
    auto lock = cache.GetLock();
    return cache.GetModuleDataLocked(lock, proc)->GetStreamId("hi-res");
  }();
  Feed(cache, FloatSample(proc, static_cast<uint8_t>(hires), 300, std::vector<float>(32, 1.5f)));
  auto lock = cache.GetLock();
  EXPECT_EQ(cache.GetModuleDataLocked(lock, proc)->GetFloatDataBuffer(hires)->GetLastTime(), 300u);
}

// Samples go to the ring of the kind the stream's descriptor gave it, whatever it is called
// and whichever other stream shares its name; the queries read that same ring.
TEST(CacheIntake, SampleRingKindComesFromTheDescriptorNotTheName) {
  KivoCache cache;
  ProcessorModule(1).FeedTo(cache);
  MiniModule m(1, 8, 2, 8);
  m.Set(1, kivo::KivoPropertyBlockDesc::Build(18, 4, 2));
  m.Set(2, StreamDesc(8, 1, 6, 2, "wide"));  // 1: float, a name the instrument chose
  m.Set(3, StreamDesc(1, 1, 6, 2, "pair"));  // 2 and 3: integer, one name
  m.Set(4, StreamDesc(1, 1, 6, 2, "pair"));
  m.Set(5, StreamDesc(1, 1, 6, 2, "hi-res"));  // 4: integer under a float stream's name
  m.FillRest().FeedTo(cache);
  ASSERT_EQ(cache.GetStatus(), 0);
  struct Row {
    uint8_t stream;
    bool isFloat;
    float value;
  };
  for (const Row& r : {Row{1, true, 2.5f}, Row{2, false, 7.0f}, Row{3, false, 9.0f}, Row{4, false, 11.0f}}) {
    for (uint32_t t = 1; t <= 3; ++t) {
      Feed(cache, r.isFloat ? FloatSample(1, r.stream, 100 * r.stream + t, {r.value, r.value})
                            : Raw(1, r.stream, 100 * r.stream + t, Samples(2, static_cast<int16_t>(r.value))));
    }
    EXPECT_EQ(cache.GetStatus(), 0) << "stream " << int{r.stream};
    float out[3] = {};
    unsigned time = 0;
    EXPECT_EQ(cache.GetContData(&time, out, 3, 1, 1, r.stream, 0, false), 3) << "stream " << int{r.stream};
    EXPECT_EQ(out[2], r.value) << "stream " << int{r.stream};
  }
}

TEST_F(PrimedCache, DigitalEventsFiledUnder34FromAnyModuleButZero) {
  Feed(cache, Digital(3, 100, 1));
  Feed(cache, Digital(34, 101, 2));
  EXPECT_EQ(DigitalCount(cache), 2u);
  Feed(cache, Digital(0, 102, 3));
  EXPECT_EQ(DigitalCount(cache), 2u);
}

TEST_F(PrimedCache, ErrorMessagesAreQueued) {
  const Bytes msg = kivo::sim::ErrorMessagePayload(6, 12, 1, 2, 3, "overheated");
  Feed(cache, kivo::sim::ConfigPacketBytes(0, 0, 0xFFFE, 5, msg));
  Feed(cache, kivo::sim::ConfigPacketBytes(0, 0, 0xFFFE, 6, msg));
  auto lock = cache.GetLock();
  ASSERT_EQ(cache.GetErrorBuffer(lock).Size(), 1);
  EXPECT_EQ(cache.GetErrorBuffer(lock).Pop().text, "overheated");
}

TEST(CacheOperators, RegisteredByProcessorAndByTrialDescriptor) {
  KivoCache cache;
  const Bytes trial = kivo::sim::RecordingTrialDescPayload(2, "C:/data/run");
  Feed(cache, Packet(200, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(cache.IsOperator(200));
  EXPECT_TRUE(cache.GetTrialDescriptor(200).empty());
  Feed(cache, Packet(200, 0, 0, 0, 150, 0, 0x7FFF, trial));
  const auto copy = cache.GetTrialDescriptor(200);
  ASSERT_EQ(copy.size(), 874u);
  EXPECT_TRUE(std::equal(trial.begin(), trial.begin() + 874, copy.begin()));
  // Processor 100 is no operator address, but a trial descriptor makes it known.
  Feed(cache, Packet(100, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(cache.IsOperator(100));
  Feed(cache, Packet(100, 0, 0, 0, 150, 0, 0x7FFF, trial));
  EXPECT_TRUE(cache.IsOperator(100));
  unsigned ids[4] = {};
  EXPECT_EQ(cache.GetOperators(ids, 4), 2u);
  EXPECT_EQ(ids[0], 100u);
  EXPECT_EQ(ids[1], 200u);
}

TEST(CacheOperators, ShortTrialDescriptorIsCopiedAsFarAsItReaches) {
  KivoCache cache;
  Bytes full = kivo::sim::RecordingTrialDescPayload(2, "first");
  Feed(cache, Packet(130, 0, 0, 0, 150, 0, 0x7FFF, full));
  Bytes part(full.begin(), full.begin() + 40);
  part[36] = 9;
  Feed(cache, Packet(130, 0, 0, 0, 150, 0, 0x7FFF, part));
  const auto copy = cache.GetTrialDescriptor(130);
  ASSERT_EQ(copy.size(), 874u);
  EXPECT_EQ(copy[36], 9);
  EXPECT_EQ(copy[106], 0);  // the old file name does not survive
}

TEST(CacheTime, EarliestOfModulesLatestSampleTimes) {
  struct Row {
    std::vector<uint32_t> times;  // per module 1..n; 0: no sample
    unsigned expected;
  };
  const Row rows[] = {
      {{500, 0, 700}, 700},
      {{500, 300}, 300},
      {{0, 0}, 77},  // no continuous data anywhere: the processor's time
  };
  for (const auto& row : rows) {
    KivoCache cache;
    const auto n = static_cast<uint16_t>(row.times.size());
    ProcessorModule(n).FeedTo(cache, 77);
    for (uint8_t id = 1; id <= n; ++id) OneStreamModule(id).FeedTo(cache);
    ASSERT_TRUE(cache.IsInit());
    for (uint8_t id = 1; id <= n; ++id)
      if (row.times[id - 1]) Feed(cache, Raw(id, 1, row.times[id - 1], {1}));
    EXPECT_EQ(cache.GetTAVUTime(), row.expected);
  }
}

TEST_F(PrimedCache, SpikeThresholds) {
  int module = -5, id = -5;
  auto t = cache.GetSpikeThreshValues(99999, &module, &id);
  EXPECT_EQ(t, std::make_pair(-6554.0f, 6554.0f));
  EXPECT_EQ(module, -5);
  EXPECT_EQ(id, -5);
  t = cache.GetSpikeThreshValues(37, &module, &id);
  EXPECT_EQ(t, std::make_pair(-1000.0f, 1000.0f));
  EXPECT_EQ(module, 4);
  EXPECT_EQ(id, model.Module(4)->thresholdFirst + 5);
}

TEST_F(PrimedCache, RawPropertyAccessAndClear) {
  const unsigned id = static_cast<unsigned>(model.NamedProperty(fe, "Fast Settle Duration"));
  const size_t size = cache.GetPropertySize(fe, id);
  ASSERT_EQ(size, 20u);
  const auto* p = static_cast<const uint8_t*>(cache.GetKivoProperty(fe, id));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[1], 5);
  cache.ClearKivoProperty(fe, id);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(cache.GetPropertySize(fe, id), 20u);
  EXPECT_EQ(cache.GetKivoProperty(77, 1), nullptr);
  EXPECT_EQ(cache.GetPropertySize(77, 1), 0u);
  EXPECT_EQ(cache.GetKivoProperty(fe, 60000), nullptr);
}

// A longer report of a property gets new storage; what was handed out before stays readable
// memory (run under AddressSanitizer), and the copies the lookups answer keep their bytes.
TEST_F(PrimedCache, LongerReportKeepsEarlierStorage) {
  const CachedProperty before = cache.GetProcDesc();
  const auto* stored = static_cast<const uint8_t*>(cache.GetKivoProperty(0, kivo::kProcessorDescProperty));
  ASSERT_NE(stored, nullptr);
  const size_t size = cache.GetPropertySize(0, kivo::kProcessorDescProperty);
  const std::vector<uint8_t> old(stored, stored + size);
  const kivo::KivoProcessorDesc was(before);
  const Bytes longer = kivo::KivoProcessorDesc::Build(*was.moduleCount(), was.modelName(), std::string(300, 'S'));
  ASSERT_GT(longer.size(), size);
  Feed(cache, Config(0, kivo::kProcessorDescProperty, longer));
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + size), old);  // the old storage, untouched
  EXPECT_EQ(cache.GetPropertySize(0, kivo::kProcessorDescProperty), longer.size());
  EXPECT_EQ(was.serialNumber(), model.options().serial);
  const CachedProperty after = cache.GetProcDesc();
  EXPECT_EQ(kivo::KivoProcessorDesc(after).serialNumber(), std::string(300, 'S'));
  EXPECT_EQ(cache.GetStatus(), 0);
}

// What may only be used under the lock refuses to work without it.
TEST_F(PrimedCache, LockedAccessorsAskForTheLock) {
  KivoCache::Lock none;
  EXPECT_THROW(cache.GetModuleDataLocked(none, 1), std::logic_error);
  EXPECT_THROW(cache.GetErrorBuffer(none), std::logic_error);
  KivoCache other;
  auto otherLock = other.GetLock();
  EXPECT_THROW(cache.GetModuleDataLocked(otherLock, 1), std::logic_error);
  auto lock = cache.GetLock();
  EXPECT_NE(cache.GetModuleDataLocked(lock, 1), nullptr);
}

TEST(CacheBatch, BatchIntakeMatchesSingleIntake) {
  InstrumentModel model(SmallInstrument(1));
  KivoCache single, batch;
  const auto config = model.ConfigPackets(1);
  std::vector<kivo::KivoPacket> packets;
  for (const auto& p : config) packets.emplace_back(p.data(), p.size());
  for (const auto& p : config) Feed(single, p);
  batch.ProcKivoPackets(packets.data(), packets.size());
  EXPECT_EQ(batch.GetStatus(), 0);
  EXPECT_EQ(single.GetStatus(), 0);
  EXPECT_EQ(batch.GetModuleList(), single.GetModuleList());
}

TEST(CacheBudget, RingPastTheBudgetIsNotCreated) {
  InstrumentModel model(SmallInstrument(1));
  KivoCache cache(4u << 20);  // 4 MB: the raw ring of 9.6 MB cannot fit
  testing::internal::CaptureStderr();
  Prime(cache, model);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ring budget"), std::string::npos);
  EXPECT_LE(cache.RingBytesUsed(), size_t{4u << 20});
  auto lock = cache.GetLock();
  EXPECT_EQ(cache.GetModuleDataLocked(lock, 1)->GetContDataBuffer(1), nullptr);
}

TEST(CacheBudget, DefaultBudgetHoldsAFullInstrument) {
  InstrumentModel model;  // 16 front ends
  KivoCache cache;
  testing::internal::CaptureStderr();
  Prime(cache, model);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cache.GetStatus(), 0);
  EXPECT_LT(cache.RingBytesUsed(), RingBudget::kDefaultBytes);
}

// Descriptors claiming more than the budget holds (14 streams of 504 channels, 70 MB of
// rings) get rings only up to it; the rest are refused with a line on standard error each,
// never allocated.
TEST(CacheBudget, DescriptorsClaimingMoreThanTheBudgetAreRefused) {
  KivoCache cache(size_t{16} << 20);
  ProcessorModule(1).FeedTo(cache);
  MiniModule m(1, 8, 2, 16);
  m.Set(1, kivo::KivoPropertyBlockDesc::Build(18, 14, 2));
  for (uint16_t k = 0; k < 14; ++k) m.Set(static_cast<uint16_t>(2 + k), StreamDesc(1, 30, 6, 504, "s" + std::to_string(k)));
  testing::internal::CaptureStderr();
  m.FillRest().FeedTo(cache);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 11) << err;
  EXPECT_NE(err.find("would pass the ring budget of 16777216"), std::string::npos) << err;
  EXPECT_EQ(cache.RingBytesUsed(), size_t{3} * 5000 * 504 * 2);
}

// KIVO_RING_BUDGET_MB raises the budget for an instrument that needs more; a value that is
// not a sensible number of megabytes is reported and leaves the default. (Each case runs in
// a fresh process: the budget is read once per process.)
TEST(CacheBudgetDeathTest, EnvironmentSetsTheBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KIVO_RING_BUDGET_MB", "2048", 1);
        std::exit(RingBudget::DefaultBytes() == (size_t{2048} << 20) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  for (const char* bad : {"lots", "8", "-1", "99999999999"}) {
    EXPECT_EXIT(
        {
          setenv("KIVO_RING_BUDGET_MB", bad, 1);
          std::exit(RingBudget::DefaultBytes() == RingBudget::kDefaultBytes ? 0 : 1);
        },
        testing::ExitedWithCode(0), "is not a number of megabytes from 16 to 1048576; the ring budget stays 640 MB")
        << bad;
  }
}

TEST(CacheBudget, PropertyStoreIsBounded) {
  KivoCache cache(RingBudget::kDefaultBytes, 4096);
  MiniModule big(7, 8, 1, 10);
  testing::internal::CaptureStderr();
  Feed(cache, Config(7, 0, big.props[0]));
  for (uint16_t id = 1; id < 8; ++id) Feed(cache, Config(7, id, Bytes(1000, 1)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, however many refusals
  EXPECT_EQ(cache.GetPropertySize(7, 3), 1000u);
  EXPECT_EQ(cache.GetPropertySize(7, 4), 0u);
  // A module whose slot table alone passes the budget gets no slots.
  testing::internal::CaptureStderr();
  MiniModule huge(9, 8, 1, 60000);
  Feed(cache, Config(9, 0, huge.props[0]));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache.GetNumProperties(9), 0);
}
