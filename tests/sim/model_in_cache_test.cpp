// The instrument model's configuration filed into a real cache: the cache becomes
// initialised and finds what the model says lives where.
#include <gtest/gtest.h>

#include "cache/KivoCache.h"
#include "sim/InstrumentModel.h"

using namespace kivo::sim;

TEST(ModelInCache, FullConfigurationInitialisesTheCache) {
  InstrumentModel model;
  KivoCache cache;
  const auto packets = model.ConfigPackets(1000);
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    kivo::KivoPacket p(packets[i].data(), packets[i].size());
    cache.ProcKivoPacket(&p);
  }
  EXPECT_FALSE(cache.IsInit());  // one property still missing
  kivo::KivoPacket last(packets.back().data(), packets.back().size());
  cache.ProcKivoPacket(&last);
  ASSERT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 0);

  for (unsigned e : model.Electrodes()) {
    ASSERT_TRUE(cache.HaveElectrode(e)) << e;
    EXPECT_EQ(cache.GetHWModule(e), model.ElectrodeModule(e)) << e;
  }
  EXPECT_EQ(cache.GetStimAddr().size(), 64u);  // two stimulating front ends
  EXPECT_EQ(cache.LookupModuleByLocation(0), InstrumentModel::kWirelessModule);
  int module = -1, id = -1;
  EXPECT_FALSE(cache.GetGlobalStimEnable(&module, &id).empty());
  EXPECT_EQ(id, model.NamedProperty(0, "Stim Enable"));
  EXPECT_TRUE(cache.HasStimRes(0));
  EXPECT_FALSE(cache.HasStimRes(32));
  EXPECT_FALSE(cache.GetSosFilterDesc(5, "Spike Filter", 2, &module, &id).empty());
  EXPECT_EQ(module, 2);
  unsigned list[600];
  EXPECT_EQ(cache.GetElecList(list, 600, ""), 512u + 16u);
}
