// The module store: slots and sizes, stream-name rules, filter keys, named settings,
// block searches and ring creation from descriptors.
#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"

using namespace cachetest;

namespace {

// A store with room for `count` properties whose block bound is `blockBound`.
struct Store {
  // The first constructor argument, 5, is the same module number that Add passes to Config, so the
  // packets Add builds are addressed to this store.
  MiniModule mini;
  // Declared after mini, so mini is fully built before md reads the descriptor in mini.props[0].
  ModuleData md;
  Store(uint16_t blockBound, uint16_t count)
      : mini(5, 8, blockBound, count), md(View(mini.props[0])) {}
  // Wraps the payload in a config packet for property `id` and feeds it through the same
  // AddKivoProperty path that received packets take.
  void Add(uint16_t id, const Bytes& payload) {
    const Bytes packet = Config(5, id, payload);
    const kivo::KivoConfigPacket p(packet.data(), packet.size());
    md.AddKivoProperty(&p);
  }
};

}  // namespace

TEST(ModuleDataStore, SlotsSizesAndReceivedCount) {
  Store s(1, 4);
  EXPECT_EQ(s.md.GetNumProperties(), 4u);
  EXPECT_EQ(s.md.GetPropertySize(0), 344u);
  // Property 0 holds the module descriptor, so only ids 1 through count-1 can be missing.
  EXPECT_EQ(s.md.GetMissingPropIds(), (std::vector<int>{1, 2, 3}));
  s.Add(2, Bytes(40, 7));
  s.Add(2, Bytes(8, 9));  // shorter repeat: overwrites the start, keeps the length
  EXPECT_EQ(s.md.GetPropertySize(2), 40u);
  // Byte 0 holds 9 from the 8-byte repeat, while byte 8 still holds 7 from the first 40-byte
  // payload.
  EXPECT_EQ(s.md.GetKivoProperty(2).data()[0], 9);
  EXPECT_EQ(s.md.GetKivoProperty(2).data()[8], 7);
  s.Add(2, Bytes(64, 3));  // longer: reallocated
  EXPECT_EQ(s.md.GetPropertySize(2), 64u);
  s.Add(4, Bytes(8, 1));  // past the property count: ignored
  EXPECT_EQ(s.md.GetPropertySize(4), 0u);
  // Ids 1 and 3 have not arrived yet, so the store is still incomplete.
  EXPECT_FALSE(s.md.HaveProperties());
  s.Add(1, Bytes(8, 1));
  s.Add(3, Bytes(8, 1));
  // Every id from 1 to 3 is now filled, which is what HaveProperties requires here.
  EXPECT_TRUE(s.md.HaveProperties());
  s.md.ClearProperty(3);
  // ClearProperty zeroes the slot's contents.
  EXPECT_EQ(s.md.GetKivoProperty(3).data()[0], 0);
  // A negative id gives an empty view rather than failing.
  EXPECT_EQ(s.md.GetKivoProperty(-1).data(), nullptr);
}

TEST(ModuleDataStore, DescriptorWithoutPropertiesGivesEmptyStore) {
  MiniModule mini(5, 8, 0, 1);
  mini.props[0][14] = 0;  // property count 0
  ModuleData md(View(mini.props[0]));
  // With a property count of 0, no module descriptor is exposed and stream lookups return empty
  // views.
  EXPECT_EQ(md.GetModuleDesc().data(), nullptr);
  EXPECT_FALSE(md.HaveProperties());
  EXPECT_EQ(md.GetOutputStreamDesc(1).data(), nullptr);
  // An empty view builds a store with no slots.
  ModuleData none{kivo::ByteView{}};
  EXPECT_EQ(none.GetNumProperties(), 0u);
}

TEST(ModuleDataStreams, SegmentNamesKeepTheLowestNumber) {
  // Both arrival orders are run, so the name must map to stream 5 whichever segment arrives first.
  for (const auto& order : {std::vector<uint16_t>{7, 5}, std::vector<uint16_t>{5, 7}}) {
    Store s(2, 12);
    s.Add(1, kivo::KivoPropertyBlockDesc::Build(18, 8, 2));  // streams 1..8 are ids 2..9
    // Stream n is property id n+1, following the block built above.
    for (uint16_t stream : order) s.Add(static_cast<uint16_t>(stream + 1), StreamDesc(2, 1, 10, 1, "spk"));
    EXPECT_EQ(s.md.GetStreamId("spk"), 5);
    // A shared name still gives each segment its own spike ring.
    EXPECT_NE(s.md.GetSpikeDataBuffer(7), nullptr);
    EXPECT_NE(s.md.GetSpikeDataBuffer(5), nullptr);
  }
}

TEST(ModuleDataStreams, NamesBuffersAndFloatChoice) {
  Store s(2, 12);
  s.Add(1, kivo::KivoPropertyBlockDesc::Build(18, 8, 2));
  s.Add(2, StreamDesc(1, 1, 10, 4, "", "Raw"));             // 1: empty short name -> label
  s.Add(3, StreamDesc(8, 1, 10, 4, "hifreq"));              // 2: float
  s.Add(4, StreamDesc(6, 1, 10, 1, "events"));              // 3: digital -> "digin"
  s.Add(5, StreamDesc(1, 0, 10, 4, "idle"));                // 4: period 0 -> no ring
  s.Add(6, StreamDesc(4, 30, 10, 4, "digest"));             // 5: digest -> short ring
  s.Add(7, StreamDesc(1, 1, 10, 0, "nochan"));              // 6: no channels -> no ring
  EXPECT_EQ(s.md.GetStreamId("Raw"), 1);
  EXPECT_EQ(s.md.GetStreamId("hifreq"), 2);
  EXPECT_EQ(s.md.GetStreamId("digin"), 3);
  EXPECT_EQ(s.md.GetStreamId("idle"), 4);
  // The digital stream is listed as "digin", so its own short name "events" finds nothing.
  EXPECT_EQ(s.md.GetStreamId("events"), -1);
  EXPECT_NE(s.md.GetContDataBuffer(1), nullptr);
  EXPECT_NE(s.md.GetFloatDataBuffer(2), nullptr);
  EXPECT_NE(s.md.GetEventDataBuffer(), nullptr);
  EXPECT_EQ(s.md.GetContDataBuffer(4), nullptr);
  // The digest stream gets a 5000-sample ring, against 150000 for the period-1 stream checked
  // below.
  EXPECT_EQ(s.md.GetContDataBuffer(5)->GetLength(), 5000u);
  EXPECT_EQ(s.md.GetContDataBuffer(6), nullptr);
  EXPECT_EQ(s.md.GetContDataBuffer(1)->GetLength(), 150000u);
  EXPECT_EQ(s.md.IsFloatStream(2), 1);
  EXPECT_EQ(s.md.IsFloatStream(1), 0);
  // Stream 8 was never described, so it answers -1, which differs from the 0 a short stream gives.
  EXPECT_EQ(s.md.IsFloatStream(8), -1);
  using Kind = ModuleData::SampleKind;
  EXPECT_EQ(s.md.GetSampleKind(1), Kind::kShort);
  EXPECT_EQ(s.md.GetSampleKind(2), Kind::kFloat);
  EXPECT_EQ(s.md.GetSampleKind(5), Kind::kShort);  // digest
  EXPECT_EQ(s.md.GetSampleKind(3), Kind::kNone);   // events
  EXPECT_EQ(s.md.GetSampleKind(8), Kind::kNone);
  // A repeated descriptor for an existing stream number creates nothing and renames nothing.
  const auto* ring = s.md.GetContDataBuffer(1);
  s.Add(2, StreamDesc(1, 1, 10, 4, "renamed"));
  EXPECT_EQ(s.md.GetContDataBuffer(1), ring);
  EXPECT_EQ(s.md.GetStreamId("renamed"), -1);
  // Names come back sorted, and the rejected rename "renamed" does not appear in the list.
  EXPECT_EQ(s.md.GetStreamStrings(), (std::vector<std::string>{"Raw", "digest", "digin", "hifreq", "idle", "nochan"}));
}

TEST(ModuleDataStreams, StreamWithoutPeriodGetsItsRingWhenAPeriodArrives) {
  for (const uint8_t type : {uint8_t{1}, uint8_t{8}}) {
    Store s(2, 12);
    s.Add(1, kivo::KivoPropertyBlockDesc::Build(18, 8, 2));
    s.Add(2, StreamDesc(type, 0, 10, 4, "later"));
    EXPECT_EQ(s.md.GetContDataBuffer(1), nullptr);
    EXPECT_EQ(s.md.GetFloatDataBuffer(1), nullptr);
    // The same stream is repeated with period 30; because no ring exists yet, this descriptor
    // creates one.
    s.Add(2, StreamDesc(type, 30, 10, 4, "later"));
    // Type 8 is the float type in these descriptors, so it must get a float ring and no short
    // ring.
    const bool flt = type == 8;
    EXPECT_EQ(s.md.GetContDataBuffer(1) != nullptr, !flt);
    EXPECT_EQ(s.md.GetFloatDataBuffer(1) != nullptr, flt);
    EXPECT_EQ(s.md.GetStreamId("later"), 1);
    // Once the ring exists, repeats change nothing.
    const void* before = flt ? static_cast<const void*>(s.md.GetFloatDataBuffer(1))
                             : static_cast<const void*>(s.md.GetContDataBuffer(1));
    s.Add(2, StreamDesc(type, 1, 10, 4, "other"));
    const void* after = flt ? static_cast<const void*>(s.md.GetFloatDataBuffer(1))
                            : static_cast<const void*>(s.md.GetContDataBuffer(1));
    EXPECT_EQ(after, before);
    EXPECT_EQ(s.md.GetStreamId("other"), -1);
  }
}

TEST(ModuleDataStreams, BlockBoundRanges) {
  // Output-stream and physical-channel blocks are found among ids 1..B-1, the others 1..B.
  Store s(2, 6);
  s.Add(2, kivo::KivoPropertyBlockDesc::Build(18, 1, 3));
  s.Add(1, kivo::KivoPropertyBlockDesc::Build(2, 1, 4, "Scope"));
  EXPECT_EQ(s.md.GetOutputStreamBlockDesc().data(), nullptr);
  // A plain block search covers ids 1..2, so this search reaches the block at id 2.
  EXPECT_NE(s.md.GetBlockDesc(18).data(), nullptr);
  EXPECT_NE(s.md.GetModuleScopePropertyBlockDesc().data(), nullptr);
  EXPECT_NE(s.md.GetPropertyBlockDesc("Scope").data(), nullptr);
  // Names must match in full, so a prefix finds nothing.
  EXPECT_EQ(s.md.GetPropertyBlockDesc("Scop").data(), nullptr);
  // A block that runs past the property count answers nothing past it.
  Store t(2, 4);
  // The block claims 60000 streams but only ids 0 to 3 exist, so lookups far into it come back
  // empty.
  t.Add(1, kivo::KivoPropertyBlockDesc::Build(18, 60000, 2));
  EXPECT_EQ(t.md.GetOutputStreamDesc(40000).data(), nullptr);
  t.Add(3, StreamDesc(1, 1, 65535, 60000, "wide"));
  EXPECT_EQ(t.md.GetContDataBuffer(2), nullptr);  // 60000 channels cannot travel in a packet
  EXPECT_EQ(t.md.GetPhysChanDesc(2, 59999).data(), nullptr);
  EXPECT_EQ(t.md.GetSignalEnableProp(2, nullptr).data(), nullptr);
}

TEST(ModuleDataNames, FilterKeys) {
  const std::pair<const char*, const char*> rows[] = {
      {"Spike Filter", "spike"}, {"LFP Filter", "lfp"}, {"Notch", "notch"},
      {"A Filter Filter", "a"},  {"", ""},
  };
  // Each key is the name in lower case with its "Filter" words dropped, so "A Filter Filter" gives
  // "a" and an empty name gives an empty key.
  for (const auto& [name, key] : rows) EXPECT_EQ(FilterKeyPrep(name), key) << name;
  EXPECT_EQ(FilterKeyPrep(nullptr), "");
}

TEST(ModuleDataNames, ModuleScopeNamesFiltersAndCorner) {
  Store s(1, 30);
  s.Add(5, kivo::KivoModuleScopePropertyDesc::Build(7, 20, "Spike Filter"));
  s.Add(6, kivo::KivoModuleScopePropertyDesc::Build(7, 21, "Hardware Filter High-Pass Corner"));
  s.Add(7, kivo::KivoModuleScopePropertyDesc::Build(3, 22, "Stim Enable"));
  s.Add(8, kivo::KivoModuleScopePropertyDesc::Build(24, 23, "Stim Calibration", 3));
  s.Add(9, kivo::KivoModuleScopePropertyDesc::Build(24, 26, "Impedance Cycle"));
  s.Add(10, kivo::KivoModuleScopePropertyDesc::Build(3, 27, "stim enable"));  // case matters
  s.Add(20, kivo::KivoComboBox::Build(0, 0, 0));
  s.Add(21, kivo::KivoComboBox::Build(0, 0, 0));
  s.Add(22, kivo::KivoBool::Build(true));
  // Only "Spike Filter" counts as a filter name here, even though "Hardware Filter High-Pass
  // Corner" also contains "Filter".
  EXPECT_EQ(s.md.GetFilterStrings(), std::vector<std::string>{"spike"});
  int id = -1;
  // The name lookup ignores case, and id receives 20, the second argument of that descriptor.
  EXPECT_NE(s.md.GetFilterComboBox("SPIKE filter", &id).data(), nullptr);
  EXPECT_EQ(id, 20);
  EXPECT_EQ(s.md.GetFilterComboBox("Hardware Filter High-Pass Corner", nullptr).data(), nullptr);
  EXPECT_EQ(s.md.NamedId(ModuleData::kHardwareFilterHighPassCorner), 21);
  EXPECT_EQ(s.md.NamedId(ModuleData::kStimEnable), 22);
  // Calibration answers with its descriptor's id, 8, and not with its first table property, 23.
  EXPECT_EQ(s.md.NamedId(ModuleData::kStimCalibration), 8);  // the descriptor's own id
  EXPECT_EQ(s.md.NamedId(ModuleData::kImpedanceCycle), 26);
  EXPECT_EQ(s.md.NamedId(ModuleData::kImpedanceControl), -1);
  // A named setting with no descriptor gives 0 here but -1 for impedance control, so callers must
  // not treat both results alike.
  EXPECT_EQ(s.md.NamedId(ModuleData::kStimTrigger), 0);
  EXPECT_FALSE(s.md.HaveImpedancePropertyIds());
  id = -1;
  EXPECT_NE(s.md.GetStimEnableBool(&id).data(), nullptr);
  EXPECT_EQ(id, 22);
  EXPECT_NE(s.md.GetHwLowCornerComboBox().data(), nullptr);
  // Re-sending property 21 with flags 4 makes the corner combo box unavailable.
  s.Add(21, kivo::KivoComboBox::Build(0, 0, 0, /*flags=*/4));
  EXPECT_EQ(s.md.GetHwLowCornerComboBox().data(), nullptr);
  // Calibration: the descriptor names the first property (23) and the page count (3).
  int first = 0, pages = 0;
  EXPECT_EQ(s.md.GetStimCalibTable(&first, &pages).data(), nullptr);  // 23 not received yet
  EXPECT_EQ(first, 23);
  EXPECT_EQ(pages, 3);
}

TEST(ModuleDataTime, EarliestLatestSampleWithZeroReset) {
  Store s(2, 8);
  s.Add(1, kivo::KivoPropertyBlockDesc::Build(18, 3, 2));
  for (uint16_t id = 2; id <= 4; ++id) s.Add(id, StreamDesc(1, 1, 7, 1, "s" + std::to_string(id)));
  // No stream holds a sample yet, so the result is 0.
  EXPECT_EQ(s.md.GetTAVUTime(), 0u);
  const int16_t v = 1;
  s.md.GetContDataBuffer(1)->AddTimeSample(&v, 500);
  s.md.GetContDataBuffer(3)->AddTimeSample(&v, 700);
  EXPECT_EQ(s.md.GetTAVUTime(), 700u);  // 500, then 0 resets, then 700
  s.md.GetContDataBuffer(2)->AddTimeSample(&v, 300);
  // With the three streams at 500, 300 and 700, the earliest of them, 300, is returned.
  EXPECT_EQ(s.md.GetTAVUTime(), 300u);
}
