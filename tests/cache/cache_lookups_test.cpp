// Property lookups by electrode: module choice, out-parameter rules, row copies, stream
// resolution, signal enables, calibration and conversion factors.
#include <gtest/gtest.h>

#include <cstring>

#include "CacheTestSupport.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoSosFilterDesc.h"

using namespace cachetest;
using kivo::sim::InstrumentModel;

namespace {

// SetUp must change the model before Prime, because the cache only sees the model's configuration
// through priming. The per-channel spike stream of channel 5 gets factor 0.75, while its
// neighbours keep 0.25.
class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Channel 5 of the second processing module's spikes gets its own conversion factor.
    const auto* spk = model.FindStream(4, "spk");
    // Per-channel spike streams follow the "spk" stream's number, so channel 5's stream is that
    // number plus 5. Electrode 37, which is channel 5 of the second front end, reads it.
    const auto* spk5 = model.Stream(4, spk->number + 5u);
    model.SetProperty(4, spk5->descId,
                      kivo::sim::OutputStreamDescPayload(2, 1, spk5->firstSignal, 1, 0.75f, "Spike waveform", "spk"));
    Prime(cache, model);
    ASSERT_TRUE(cache.IsInit());
  }
  InstrumentModel model{SmallInstrument(2)};
  KivoCache cache;
};

using Named = CachedProperty (KivoCache::*)(int, int*, int*);

}  // namespace

// Every named getter resolves electrode 5 to hardware module 1 and returns the model's property id
// for that setting name. For electrode 999 each getter returns an empty property and writes
// neither out-parameter.
TEST_F(Lookups, NamedSettingsOfTheHardwareModule) {
  const std::pair<Named, const char*> rows[] = {
      {&KivoCache::GetFastSettleStimDurFloat, "Fast Settle Stim Duration"},
      {&KivoCache::GetFastSettleDurFloat, "Fast Settle Duration"},
      {&KivoCache::GetStimModuleEnable, "Stim Enable"},
      {&KivoCache::GetStimTriggerEnable, "Stim Trigger"},
      {&KivoCache::GetStimScaleFloat, "Stim Scale"},
      {&KivoCache::GetStimTriggerSourceComboBox, "Stim Source"},
      {&KivoCache::GetStimTriggerTypeComboBox, "Stim Type"},
      {&KivoCache::GetStimEventTriggerMap, "Stim Event Trigger Map"},
      {&KivoCache::GetStimResComboBox, "Stim Resolution"},
      {&KivoCache::GetADC2PhysComboBox, "ADC to Physical Units Selector"},
      {&KivoCache::GetHwLowCornerComboBox, "Hardware Filter High-Pass Corner"},
  };
  for (const auto& [lookup, name] : rows) {
    int module = -1, id = -1;
    EXPECT_TRUE((cache.*lookup)(5, &module, &id)) << name;
    EXPECT_EQ(module, 1) << name;
    EXPECT_EQ(id, model.NamedProperty(1, name)) << name;
    // Unknown electrode: null, nothing written.
    module = id = -9;
    EXPECT_FALSE((cache.*lookup)(999, &module, &id)) << name;
    EXPECT_EQ(module, -9) << name;
    EXPECT_EQ(id, -9) << name;
  }
  // Module found, property absent: the module is written, the id is not.
  int module = -1, id = -9;
  EXPECT_FALSE(cache.GetStimResComboBox(37, &module, &id));  // no resolution setting
  EXPECT_EQ(module, 3);
  EXPECT_EQ(id, -9);
  // The last front end's high-pass corner is fixed.
  EXPECT_FALSE(cache.GetHwLowCornerComboBox(37, &module, &id));
}

TEST_F(Lookups, SelectionLabelsStayInsideTheCallersRows) {
  char rows[3][128];
  std::memset(rows, '#', sizeof rows);
  int module = -1, id = -1;
  // The combo box has three items but a room of only 2. Labels are copied into rows 0 and 1 only,
  // so row 2 keeps its '#'.
  const CachedProperty source = cache.GetFastSettleSourceComboBox(5, &module, &id, rows, 2);
  const kivo::KivoComboBox box(source);
  ASSERT_EQ(box.itemCount(), 3);
  EXPECT_STREQ(rows[0], "None");
  EXPECT_STREQ(rows[1], "Digital In 1");
  // The copy writes a zero at byte 127 of a row, not only after the label's end.
  EXPECT_EQ(rows[0][127], 0);
  EXPECT_EQ(rows[2][0], '#');
  EXPECT_EQ(id, model.NamedProperty(1, "Fast Settle Source"));
  char stim[2][128] = {};
  // Null module and id pointers are accepted, and the labels are still copied.
  EXPECT_TRUE(cache.GetFastSettleStimComboBox(5, nullptr, nullptr, stim, 2));
  EXPECT_STREQ(stim[1], "On");
}

// The digital capture setting and the "digin" enable live on module 34, and the global stimulation
// enable lives on module 0. None of these lookups takes an electrode.
TEST_F(Lookups, DigitalAndGlobalSettings) {
  int module = -1, id = -1;
  EXPECT_TRUE(cache.GetDigitalCaptureBitChange(&module, &id));
  EXPECT_EQ(module, 34);
  EXPECT_EQ(id, model.NamedProperty(34, "Capture Any Parallel Bit Change"));
  module = id = -1;
  ASSERT_TRUE(cache.GetGlobalStimEnable(&module, &id));
  EXPECT_EQ(module, 0);
  EXPECT_EQ(id, model.NamedProperty(0, "Stim Enable"));
  module = id = -1;
  EXPECT_EQ(cache.GetDigIOSignalProp(&module, &id), 1);
  EXPECT_EQ(module, 34);
  EXPECT_EQ(id, model.FindStream(34, "digin")->firstEnable);
}

TEST_F(Lookups, FiltersOfTheProcessingModule) {
  int module = -1, id = -1;
  // The filter name is matched without regard to case: "lfp FILTER" finds "LFP Filter" on
  // processing module 2, which is the module after electrode 5's hardware module 1.
  EXPECT_TRUE(cache.GetFilterComboBox(5, "lfp FILTER", &module, &id));
  EXPECT_EQ(module, 2);
  EXPECT_EQ(id, model.FilterSelection(2, "LFP Filter"));
  module = id = -1;
  // For electrode 37 the filter sits on module 4. Index 2 is the last valid stage; 3 and -1 return
  // an empty property.
  const CachedProperty stored = cache.GetSosFilterDesc(37, "Spike Filter", 2, &module, &id);
  const kivo::KivoSosFilterDesc sos(stored);
  EXPECT_EQ(sos.label(), "750 Hz high-pass");
  EXPECT_EQ(module, 4);
  EXPECT_FALSE(cache.GetSosFilterDesc(37, "Spike Filter", 3, nullptr, nullptr));
  EXPECT_FALSE(cache.GetSosFilterDesc(37, "Spike Filter", -1, nullptr, nullptr));
  module = -1;
  // When no "Notch" filter exists the lookup fails, but the module out-parameter is still written
  // with 2.
  EXPECT_FALSE(cache.GetFilterComboBox(5, "Notch", &module, nullptr));
  EXPECT_EQ(module, 2);
  char rows[4][128];
  // A room of 0 writes nothing and returns 0. A room of 4 returns the two filter names, and an
  // unknown electrode returns -1.
  EXPECT_EQ(cache.GetFilterStrings(rows, 0, 5), 0);
  EXPECT_EQ(cache.GetFilterStrings(rows, 4, 5), 2);
  EXPECT_STREQ(rows[0], "lfp");
  EXPECT_STREQ(rows[1], "spike");
  EXPECT_EQ(cache.GetFilterStrings(rows, 4, 999), -1);
}

TEST_F(Lookups, StreamStringsBoundedByCount) {
  char rows[12][128];
  std::memset(rows, '#', sizeof rows);
  // Module 3: "HW Status", "raw", "stim"; module 4: "emg", "hi-res", "hifreq", "lfp", "spk".
  EXPECT_EQ(cache.GetStreamStrings(rows, 12, 37), 8);
  EXPECT_STREQ(rows[0], "HW Status");
  EXPECT_STREQ(rows[3], "emg");
  EXPECT_STREQ(rows[7], "spk");
  std::memset(rows, '#', sizeof rows);
  // A room of 5 stops after five names, so row 5 keeps its '#'.
  EXPECT_EQ(cache.GetStreamStrings(rows, 5, 37), 5);
  EXPECT_EQ(rows[5][0], '#');
  // A kind-4 module lists only its own names, not module 34's.
  EXPECT_EQ(cache.GetStreamStrings(rows, 12, 10240), 2);
  EXPECT_STREQ(rows[0], "1ksps");
  EXPECT_STREQ(rows[1], "30ksps");
  EXPECT_EQ(cache.GetStreamStrings(rows, 12, 999), -1);
}

TEST_F(Lookups, OutputStreamsResolveOnTheHardwareModuleThenTheNext) {
  int module = -1, stream = -1;
  // "lfp" is not on hardware module 3, so the lookup goes on to module 4 and reports 4 with the
  // model's stream number. "raw" is found first on module 3.
  const CachedProperty lfpDesc = cache.GetOutputStreamDesc(37, "lfp", &module, &stream);
  const kivo::KivoOutputStreamDesc lfp(lfpDesc);
  EXPECT_EQ(lfp.shortName(), "lfp");
  EXPECT_EQ(module, 4);
  EXPECT_EQ(stream, model.FindStream(4, "lfp")->number);
  const CachedProperty rawDesc = cache.GetOutputStreamDesc(37, "raw", &module, &stream);
  EXPECT_EQ(kivo::KivoOutputStreamDesc(rawDesc).shortName(), "raw");
  EXPECT_EQ(module, 3);
  // Module 33 never looks on module 34.
  EXPECT_FALSE(cache.GetOutputStreamDesc(10240, "digin", &module, &stream));
  EXPECT_EQ(module, 33);
  EXPECT_EQ(stream, -1);
  EXPECT_FALSE(cache.GetOutputStreamDesc(37, "nothing", nullptr, nullptr));
}

TEST_F(Lookups, SignalEnables) {
  int module = -1, id = -1, channels = -1;
  // Returns 1 for an enabled stream, 0 for a disabled one and -1 for an unknown electrode or name.
  // For "raw" the enable covers all 32 channels.
  EXPECT_EQ(cache.GetSignalEnableProp(37, "raw", &module, &id, &channels), 1);
  EXPECT_EQ(module, 3);
  EXPECT_EQ(id, model.FindStream(3, "raw")->firstEnable);
  EXPECT_EQ(channels, 32);
  // "spk": the enable of the electrode's own channel stream.
  const auto* spk = model.FindStream(4, "spk");
  EXPECT_EQ(cache.GetSignalEnableProp(37, "spk", &module, &id, &channels), 1);
  EXPECT_EQ(module, 4);
  // The enable is the first enable of electrode 37's own per-channel spike stream, and it covers 1
  // channel.
  EXPECT_EQ(id, model.Stream(4, spk->number + 5u)->firstEnable);
  EXPECT_EQ(channels, 1);
  // hifreq is streamed disabled.
  EXPECT_EQ(cache.GetSignalEnableProp(37, "hifreq", &module, &id, &channels), 0);
  module = 7;
  EXPECT_EQ(cache.GetSignalEnableProp(999, "raw", &module, &id, &channels), -1);
  EXPECT_EQ(module, -1);  // written first, whatever follows
  EXPECT_EQ(cache.GetSignalEnableProp(37, "nothing", &module, &id, &channels), -1);
}

TEST_F(Lookups, ConversionFactorsUseTheChannelsOwnStream) {
  // Electrode 36, a neighbour on the same front end, keeps the default 0.25. An unknown electrode
  // yields 0.0.
  EXPECT_FLOAT_EQ(cache.GetSpikeConv(37), 0.75f);  // front end 2, channel 5: stream "spk" + 5 of module 4
  EXPECT_FLOAT_EQ(cache.GetSpikeConv(36), 0.25f);
  EXPECT_FLOAT_EQ(cache.GetStimConv(37), 0.5f);
  EXPECT_FLOAT_EQ(cache.GetSpikeConv(999), 0.0f);
}

TEST_F(Lookups, StimulationCalibration) {
  // The 640 entries are pre-filled with 0xABCD so untouched entries stand out.
  std::vector<uint16_t> table(640, 0xABCD);
  int module = -1, first = -1;
  // The return value is the calibration's timestamp. The first-id out-parameter receives the id
  // that module 1's calibration descriptor describes, and the table is filled with 1000 + i.
  EXPECT_EQ(cache.GetStimCalibData(5, table.data(), &module, &first), 1234567u);
  EXPECT_EQ(module, 1);
  const auto desc = kivo::KivoModuleScopePropertyDesc(View(*model.Property(1, model.Module(1)->calibrationDesc)));
  EXPECT_EQ(first, *desc.describedId());
  EXPECT_EQ(table[0], 1000);
  EXPECT_EQ(table[639], 1000 + 639);
  // A table shorter than the pages is filled only as far as it reaches.
  std::vector<uint16_t> small(200, 0xABCD);
  // The fifth argument limits the copy to 130 entries, so entry 130 keeps 0xABCD.
  cache.GetStimCalibData(5, small.data(), nullptr, nullptr, 130);
  EXPECT_EQ(small[129], 1129);
  EXPECT_EQ(small[130], 0xABCD);
  // Timestamp 3: no pages copied, the timestamp still answered.
  Bytes stamp = *model.Property(1, *desc.describedId());
  // The timestamp is stored as a little-endian 32-bit value at byte 16 of the described property.
  // It is rewritten and fed back as a configuration packet.
  kivo::StoreLE32(stamp.data() + 16, 3);
  Feed(cache, Config(1, *desc.describedId(), stamp));
  std::fill(table.begin(), table.end(), 0xABCD);
  EXPECT_EQ(cache.GetStimCalibData(5, table.data(), nullptr, nullptr), 3u);
  EXPECT_EQ(table[0], 0xABCD);
  // No calibration on a plain processing module's electrode... and unknown electrodes.
  EXPECT_EQ(cache.GetStimCalibData(999, table.data(), nullptr, nullptr), 0u);
}
