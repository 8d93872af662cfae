// The directory: numbering, electrode lists, module descriptors, front-end names, front
// ends by location, stimulation addresses and operators.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "CacheTestSupport.h"

using namespace cachetest;
using kivo::sim::InstrumentModel;

namespace {

// Runs f and returns the what() text of a std::runtime_error it throws, or the fixed text
// "(nothing thrown)" when f returns normally. Exceptions of any other type are not caught and
// reach the test.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace

// The ids are checked only against fixed expectations: the GUID of (1, 2, 3) holds those three
// numbers in its top three bytes with a zero low byte. GetAddrByGUID returns 2 and writes the same
// three numbers back.
TEST(CacheNumbering, ElectrodeIdsAndGuids) {
  EXPECT_EQ(KivoCache::GetElectrodeID(1, 2, 3), 195u);
  EXPECT_EQ(KivoCache::GetGUID(1, 2, 3), 0x01020300u);
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(KivoCache::GetAddrByGUID(0x01020300u, &a, &b, &c), 2u);
  EXPECT_EQ(std::make_tuple(a, b, c), std::make_tuple(1u, 2u, 3u));
  const Bytes in = kivo::sim::PhysicalChannelDescPayload(0, 0, 4, 1.0f, "Analog In 5");
  const Bytes out = kivo::sim::PhysicalChannelDescPayload(0, 0, 4, 1.0f, "Analog Out 1");
  const Bytes fe = kivo::sim::PhysicalChannelDescPayload(1, 2, 3, 1.0f, "elec");
  // An "Analog In 5" descriptor maps to 10244, inside the 10240..10255 range the analog test below
  // lists. An "Analog Out" descriptor gives -1, a front-end descriptor gives the same 195 as
  // GetElectrodeID(1, 2, 3), and a view cut to 8 bytes gives -1.
  EXPECT_EQ(KivoCache::GetElecIDByChanDesc(View(in), 33), 10244);
  EXPECT_EQ(KivoCache::GetElecIDByChanDesc(View(out), 33), -1);
  EXPECT_EQ(KivoCache::GetElecIDByChanDesc(View(fe), 5), 195);
  EXPECT_EQ(KivoCache::GetElecIDByChanDesc(kivo::ByteView(fe.data(), 8), 5), -1);  // cut short
}

// Two front ends without analog inputs give 64 electrodes. The descriptor rewritten below takes an
// extra trailing argument, and that is what drops channel 3 from the lists.
TEST(CacheDirectory, ElectrodeListsByModulePatternAndFlag) {
  auto opts = SmallInstrument(2);
  opts.analog = false;
  InstrumentModel model(opts);
  // Channel 3 of the first front end is left out of lists but stays an electrode.
  const auto* fe1 = model.Module(1);
  model.SetProperty(1, fe1->physicalFirst + 3u, kivo::sim::PhysicalChannelDescPayload(0, 0, 3, 0.5f, "elec4", 4));
  KivoCache cache;
  Prime(cache, model);
  ASSERT_TRUE(cache.IsInit());
  unsigned ids[100] = {};
  // 64 minus the one unlisted channel gives 63. ids[3] is 4 because id 3 is skipped, and the last
  // id is therefore 63.
  ASSERT_EQ(cache.GetElecList(ids, 100, ""), 63u);
  EXPECT_EQ(ids[2], 2u);
  EXPECT_EQ(ids[3], 4u);
  EXPECT_EQ(ids[62], 63u);
  EXPECT_TRUE(cache.HaveElectrode(3));
  // A room of 10 caps the answer at 10 even though 63 would match. A null pattern is accepted.
  EXPECT_EQ(cache.GetElecList(ids, 10, nullptr), 10u);
  // The pattern matches the second front end's label, so the list holds its 32 electrodes,
  // numbered from 32.
  EXPECT_EQ(cache.GetElecList(ids, 100, "front end 2"), 32u);
  EXPECT_EQ(ids[0], 32u);
  EXPECT_EQ(cache.GetElecList(ids, 100, "processing"), 0u);  // even modules are never listed
  EXPECT_EQ(cache.GetElecList(ids, 100, "Front"), 0u);       // case-sensitive
}

TEST(CacheDirectory, AnalogChannelsListedAfterFrontEnds) {
  InstrumentModel model(SmallInstrument(1));
  KivoCache cache;
  Prime(cache, model);
  unsigned ids[100] = {};
  ASSERT_EQ(cache.GetElecList(ids, 100, ""), 48u);  // 32 + the 16 analog inputs
  EXPECT_EQ(ids[31], 31u);
  EXPECT_EQ(ids[32], 10240u);
  EXPECT_EQ(ids[47], 10255u);
}

// Before Prime, both descriptor getters return an empty CachedProperty, which tests false. After
// priming, the two-front-end instrument reports modules 0..4 and 33..35.
TEST(CacheDirectory, ModulesAndDescriptors) {
  InstrumentModel model(SmallInstrument(2));
  KivoCache cache;
  EXPECT_FALSE(cache.GetTAVUModuleDesc());
  EXPECT_FALSE(cache.GetProcDesc());
  Prime(cache, model);
  EXPECT_EQ(cache.GetModuleList(), (std::vector<int>{0, 1, 2, 3, 4, 33, 34, 35}));
  const CachedProperty own = cache.GetTAVUModuleDesc();
  const CachedProperty proc = cache.GetProcDesc();
  EXPECT_EQ(kivo::KivoModuleDesc(own).version(), "7.4.2");
  EXPECT_EQ(kivo::KivoProcessorDesc(proc).moduleCount(), 7);
  int module = -7;
  // Electrode 37 is channel 5 of the second front end, so its descriptor is module 3's. The module
  // out-parameter is written only on success: for electrode 999 it keeps -7.
  const CachedProperty fe = cache.GetModuleDesc(37, &module);
  EXPECT_EQ(kivo::KivoModuleDesc(fe).label(), "stim front end 2");
  EXPECT_EQ(module, 3);
  module = -7;
  EXPECT_FALSE(cache.GetModuleDesc(999, &module));
  EXPECT_EQ(module, -7);
}

TEST(CacheDirectory, FrontEndNamesAndStimResolution) {
  InstrumentModel model(SmallInstrument(3));
  KivoCache cache;
  Prime(cache, model);
  // The version is the front end's name cut to its first 11 characters. Electrode 5's front end
  // reports a stimulation resolution and electrode 37's does not.
  EXPECT_EQ(cache.GetFEVersion(5), "K71405 rev3");  // first 11 characters
  EXPECT_TRUE(cache.HasStimRes(5));
  EXPECT_FALSE(cache.HasStimRes(37));  // "K71300 rev2"
  // Both calls throw the identical message for an unknown electrode, so HasStimRes fails through
  // the same lookup as GetFEVersion.
  EXPECT_EQ(ThrownBy([&] { cache.GetFEVersion(999); }), "GetFEVersionCould not find electrode");
  EXPECT_EQ(ThrownBy([&] { cache.HasStimRes(999); }), "GetFEVersionCould not find electrode");
}

// Each row builds a one-front-end instrument with the given model name and wireless slot, then
// expects LookupModuleByLocation to return module 35 or -1. For example, "Tavu 512" in slot 5
// answers location 5 but not 1, while "Tolva 256" in slot 5 answers location 1 but not 5.
TEST(CacheDirectory, FrontEndByLocation) {
  struct Row {
    std::string model;
    int wirelessSlot;
    uint16_t locationCode;  // 0: as the model builds it
    unsigned location;
    int expected;
  };
  const Row rows[] = {
      {"Tavu 512", 5, 0, 5, 35},  {"Tavu 512", 5, 0, 1, -1},  {"Tolva 256", 5, 0, 1, 35},
      {"Tolva 256", 5, 0, 5, -1}, {"Tavu 512", 5, 13, 5, 35}, {"Tavu 512", 0, 1, 0, 35},
      {"Tavu 512", 0, 3, 0, 35},  {"Tolva 256", 9, 0, 9, 35},
  };
  for (const auto& row : rows) {
    auto opts = SmallInstrument(1);
    opts.modelName = row.model;
    opts.wirelessSlot = row.wirelessSlot;
    InstrumentModel model(opts);
    // A non-zero code overwrites the little-endian 16-bit field at byte 6 of module 35's property
    // 0 before priming. A zero code keeps the model's own descriptor.
    if (row.locationCode) {
      Bytes desc = *model.Property(35, 0);
      kivo::StoreLE16(desc.data() + 6, row.locationCode);
      model.SetProperty(35, 0, desc);
    }
    KivoCache cache;
    Prime(cache, model);
    EXPECT_EQ(cache.LookupModuleByLocation(row.location), row.expected)
        << row.model << " slot " << row.wirelessSlot << " location " << row.location;
  }
}

TEST(CacheDirectory, StimulationAddressesFollowTheFirstChannel) {
  auto opts = SmallInstrument(5);
  InstrumentModel model(opts);
  KivoCache cache;
  Prime(cache, model);
  const auto addr = cache.GetStimAddr();
  // Five front ends give 5 × 32 stimulation addresses. The fifth block, electrodes 128..159, maps
  // to module 9, and each entry's id is module 9's stimControlFirst plus the channel index.
  EXPECT_EQ(addr.size(), 5u * 32u);
  const auto* m9 = model.Module(9);  // port 1, front end 0
  ASSERT_TRUE(m9->stim);
  for (unsigned i = 0; i < 32; ++i) {
    const auto it = addr.find(static_cast<int>(128 + i));
    ASSERT_NE(it, addr.end());
    EXPECT_EQ(it->second.module, 9u);
    EXPECT_EQ(it->second.id, m9->stimControlFirst + i);
  }
}

// Descriptors are fed at 131 and then at 130, and address 0 answers with the "first" descriptor
// filed at 130. Each descriptor is 874 bytes with its name at byte 106.
TEST(CacheOperators, TrialDescriptorCopiesAndReset) {
  KivoCache cache;
  const Bytes a = kivo::sim::RecordingTrialDescPayload(1, "first");
  const Bytes b = kivo::sim::RecordingTrialDescPayload(2, "second");
  Feed(cache, Packet(131, 0, 0, 0, 150, 0, 0x7FFF, b));
  Feed(cache, Packet(130, 0, 0, 0, 150, 0, 0x7FFF, a));
  auto copy = cache.GetTrialDescriptor(0);
  ASSERT_EQ(copy.size(), 874u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data() + 106)), "first");
  copy[106] = 'X';  // the caller's copy: the stored descriptor does not change
  EXPECT_EQ(cache.GetTrialDescriptor(130)[106], 'f');
  // Resetting 130 also empties the answer at address 0. Operator 130 stays known, and 131 keeps
  // its own descriptor.
  cache.ResetTrialDescriptor(130);
  EXPECT_TRUE(cache.GetTrialDescriptor(0).empty());
  EXPECT_TRUE(cache.IsOperator(130));
  EXPECT_FALSE(cache.GetTrialDescriptor(131).empty());
  // Address 140 never sent anything, so it reads empty, and resetting it has no effect.
  EXPECT_TRUE(cache.GetTrialDescriptor(140).empty());
  cache.ResetTrialDescriptor(140);  // unknown: nothing
}

// Every operator answers from the trial address; the link says who sent an answer where it
// can tell (an operator's connection, an address of its own), and then the answer is that
// operator's too. A sender that is not an operator id files it at the trial address alone.
TEST(CacheOperators, TrialAnswerFiledUnderItsKnownSender) {
  struct Case {
    unsigned sender;
    bool filedUnderSender;
  };
  // Senders 131 and 254 get their own copy of the answer. Senders 0, 128 and 255 do not, and each
  // case uses a fresh cache.
  for (const Case& c : {Case{131, true}, Case{254, true}, Case{0, false}, Case{128, false}, Case{255, false}}) {
    KivoCache cache;
    const Bytes answer = kivo::sim::RecordingTrialDescPayload(1, "answer");
    const Bytes bytes = Packet(150, 0, 0, 0, 150, 0, 0x7FFF, answer);
    const kivo::KivoPacket packet(bytes.data(), bytes.size());
    cache.ProcOperatorPackets(&packet, 1, c.sender);
    EXPECT_EQ(cache.GetTrialDescriptor(150).size(), 874u) << c.sender;  // where it came from, as ever
    const auto mine = cache.GetTrialDescriptor(c.sender);
    // Sender 0 is excluded from the comparison because address 0 can answer with another address's
    // descriptor, as the previous test shows.
    EXPECT_EQ(!mine.empty() && c.sender != 0, c.filedUnderSender) << c.sender;
    if (!c.filedUnderSender) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mine.data() + 106)), "answer");
    cache.ResetTrialDescriptor(c.sender);  // the sender's copy alone
    EXPECT_TRUE(cache.GetTrialDescriptor(c.sender).empty());
    EXPECT_FALSE(cache.GetTrialDescriptor(150).empty());
  }
}

TEST(CacheOperators, OperatorListIsBoundedByRoom) {
  KivoCache cache;
  // Operators 140..151 each announce themselves with an empty packet, which makes 12 in all.
  for (uint8_t op = 140; op < 152; ++op) Feed(cache, Packet(op, 0, 0, 0, 0, 0, 0));
  unsigned ids[10] = {};
  // A room of 10 returns the ten lowest ids in ascending order. A null buffer returns 0.
  EXPECT_EQ(cache.GetOperators(ids, 10), 10u);
  EXPECT_EQ(ids[0], 140u);
  EXPECT_EQ(ids[9], 149u);
  EXPECT_EQ(cache.GetOperators(nullptr, 10), 0u);
}

TEST(CacheDirectory, HandBuiltInstrumentEdges) {
  // Module 0 carries one electrode (65); module 1 has twelve named streams and electrode 0.
  MiniModule m0(0, 1, 3, 8, "processor with a channel");
  m0.Set(1, kivo::KivoPropertyBlockDesc::Build(14, 1, 6));
  m0.Set(5, kivo::KivoProcessorDesc::Build(2, "Tavu 512", "SN"));
  m0.Set(6, kivo::sim::PhysicalChannelDescPayload(0, 2, 1, 1.0f, "e"));
  MiniModule m1(1, 1, 3, 16, "front end");
  m1.Set(1, kivo::KivoPropertyBlockDesc::Build(18, 12, 3));
  m1.Set(2, kivo::KivoPropertyBlockDesc::Build(14, 1, 15));
  for (uint16_t k = 0; k < 12; ++k)
    m1.Set(static_cast<uint16_t>(3 + k), StreamDesc(1, 30, 15, 1, "n" + std::to_string(10 + k)));
  m1.Set(15, kivo::sim::PhysicalChannelDescPayload(0, 0, 0, 1.0f, "e"));
  MiniModule m2(2, 8, 1, 2);
  KivoCache cache;
  m0.FillRest().FeedTo(cache);
  m1.FillRest().FeedTo(cache);
  m2.FillRest().FeedTo(cache);
  ASSERT_TRUE(cache.IsInit());
  EXPECT_TRUE(cache.HaveElectrode(65));
  int module = -3;
  EXPECT_FALSE(cache.GetModuleDesc(65, &module));  // carried by module 0
  EXPECT_EQ(module, -3);
  // Filling every row with '#' makes it visible which rows the call writes.
  char rows[12][128];
  std::memset(rows, '#', sizeof rows);
  // Electrode 0's module has twelve streams, n10..n21, but a room of 10 writes only n10..n19. Row
  // 10 keeps its '#'.
  EXPECT_EQ(cache.GetStreamStrings(rows, 10, 0), 10);
  EXPECT_STREQ(rows[9], "n19");
  EXPECT_EQ(rows[10][0], '#');
}
