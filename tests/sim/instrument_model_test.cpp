// The instrument model read back the way the cache reads a configuration: every module
// announced by the processor descriptor, every property of each module's count, blocks
// found by the searches the cache makes, and the electrode index from physical channels.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoStreamDescriptors.h"
#include "sim/InstrumentModel.h"

using namespace kivo;
using namespace kivo::sim;

namespace {

// What a module's block search finds (ids 1..last, first with the element type or name).
const Bytes* FindBlock(const InstrumentModel& m, unsigned module, unsigned last, int type,
                       const std::string& name = {}) {
  // Block ids run from 1 through `last` inclusive, so callers pass `bound - 1` or `bound` to
  // choose whether the bound id itself is searched; the first match in id order is returned.
  for (unsigned id = 1; id <= last; ++id) {
    const Bytes* p = m.Property(module, id);
    // Ids the model has no property for are skipped, not treated as the end of the search.
    if (!p) continue;
    KivoPropertyBlockDesc b(ByteView(p->data(), p->size()));
    // Only property-block descriptors can match; every other property type is passed over.
    if (!b.HasType(KivoPropertyBlockDesc::kTypeId)) continue;
    // A negative `type` never matches here, which turns the search into a name-only lookup, as the
    // `-1` calls below use.
    if (type >= 0 && b.elementType() == type) return p;
    if (!name.empty() && b.name() == name) return p;
  }
  return nullptr;
}

KivoModuleDesc Desc(const InstrumentModel& m, unsigned module) {
  // Property 0 of a module is read as its module descriptor.
  const Bytes* p = m.Property(module, 0);
  return KivoModuleDesc(ByteView(p->data(), p->size()));
}

}  // namespace

TEST(InstrumentModel, ConfigurationIsCompleteAndSelfConsistent) {
  // Zero front ends is included, so a model with none must still announce a complete
  // configuration.
  for (int frontEnds : {0, 1, 2, 16}) {
    InstrumentModel::Options o;
    o.frontEnds = frontEnds;
    InstrumentModel model(o);
    SCOPED_TRACE(frontEnds);

    // The processor descriptor announces every module but module 0.
    const Bytes* proc = model.Property(0, kProcessorDescProperty);
    ASSERT_NE(proc, nullptr);
    KivoProcessorDesc pd(ByteView(proc->data(), proc->size()));
    ASSERT_TRUE(pd.HasType(KivoProcessorDesc::kTypeId));
    // The processor descriptor counts every module except module 0 itself, hence the minus one.
    EXPECT_EQ(pd.moduleCount().value(), model.ModuleIds().size() - 1);
    // Two modules per front end plus four others: with 2 front ends that is 8 module ids.
    EXPECT_EQ(model.ModuleIds().size(), static_cast<size_t>(2 * frontEnds + 4));

    // Every packet parses: one per property, each module's descriptor first, counts agree.
    std::map<unsigned, std::set<unsigned>> seen;
    for (const Bytes& packet : model.ConfigPackets(77)) {
      KivoPacket p(packet.data(), packet.size());
      ASSERT_TRUE(p.Valid());
      EXPECT_EQ(p.ByteLength(), packet.size());
      EXPECT_EQ(p.processor(), 1);
      EXPECT_EQ(p.stream(), 0);
      EXPECT_EQ(p.time(), 77u);
      EXPECT_EQ(p.propertyProcessor(), 1);
      EXPECT_EQ(p.propertyModule(), p.module());
      // The first packet seen for a module must be property 0, its module descriptor.
      if (seen[p.module()].empty()) EXPECT_EQ(p.propertyId(), 0);
      seen[p.module()].insert(p.propertyId());
      // Byte 1 of a payload holds the type id, so a zero there means a property was built without
      // a type.
      EXPECT_NE(p.Payload().U8(1).value_or(0), 0) << "module " << int(p.module()) << " id " << p.propertyId();
    }
    for (uint8_t id : model.ModuleIds()) {
      const KivoModuleDesc d = Desc(model, id);
      ASSERT_TRUE(d.HasType(KivoModuleDesc::kTypeId));
      EXPECT_EQ(d.moduleNumberPlusOne().value(), id + 1);
      EXPECT_EQ(d.propertyCount().value(), model.PropertyCount(id));
      // `seen` holds distinct ids, so a repeated property packet cannot make up for a missing one.
      EXPECT_EQ(seen[id].size(), model.PropertyCount(id));
    }
  }
}

TEST(InstrumentModel, BlocksStreamsAndElectrodesAsTheCacheFindsThem) {
  InstrumentModel model;  // 16 front ends
  std::set<unsigned> index;
  for (uint8_t id : model.ModuleIds()) {
    const KivoModuleDesc d = Desc(model, id);
    const unsigned bound = d.blockBound().value();
    // Streams and physical channels are searched below the block bound, the scope descriptor up to
    // and including it.
    const Bytes* streams = FindBlock(model, id, bound - 1, KivoOutputStreamDesc::kTypeId);
    const Bytes* phys = FindBlock(model, id, bound - 1, KivoPhysicalChannelDesc::kTypeId);
    const Bytes* scope = FindBlock(model, id, bound, KivoModuleScopePropertyDesc::kTypeId);
    EXPECT_NE(scope, nullptr) << int(id);
    const ModuleInfo* info = model.Module(id);
    EXPECT_EQ(streams != nullptr, !info->streams.empty()) << int(id);
    if (streams) {
      KivoPropertyBlockDesc b(ByteView(streams->data(), streams->size()));
      // Stream descriptors sit at consecutive ids from the block's first id; `s` is 1-based
      // against the 0-based `info->streams`.
      for (unsigned s = 1; s <= b.count().value(); ++s) {
        const Bytes* sd = model.Property(id, b.firstId().value() + s - 1);
        KivoOutputStreamDesc o(ByteView(sd->data(), sd->size()));
        ASSERT_TRUE(o.HasType(KivoOutputStreamDesc::kTypeId));
        EXPECT_EQ(o.shortName(), info->streams[s - 1].name);
        // Every signal names a physical channel and an enable Bool of this module.
        for (unsigned c = 0; c < o.channelCount().value(); ++c) {
          const Bytes* sig = model.Property(id, o.firstSignalId().value() + c);
          KivoSignalDesc sdsc(ByteView(sig->data(), sig->size()));
          ASSERT_TRUE(sdsc.HasType(KivoSignalDesc::kTypeId));
          // Byte 1 of each referenced property is its type id, checked against the type the signal
          // promises.
          EXPECT_EQ((*model.Property(id, sdsc.enableId().value()))[1], KivoBool::kTypeId);
          EXPECT_EQ((*model.Property(id, sdsc.physicalChannelId().value()))[1], KivoPhysicalChannelDesc::kTypeId);
        }
        // Float streams are the ones named "hi-res"/"hifreq".
        const bool isFloat = o.shortName() == "hi-res" || o.shortName() == "hifreq";
        EXPECT_EQ(o.streamType().value() == KIVO_STREAM_TYPE_FLOAT, isFloat);
      }
    }
    const uint16_t kind = d.kind().value();
    // Only modules of kind 1, 6 or 4 contribute to the electrode index.
    if (!phys || (kind != 1 && kind != 6 && kind != 4)) continue;
    KivoPropertyBlockDesc b(ByteView(phys->data(), phys->size()));
    for (unsigned k = 0; k < b.count().value(); ++k) {
      const Bytes* pc = model.Property(id, b.firstId().value() + k);
      KivoPhysicalChannelDesc c(ByteView(pc->data(), pc->size()));
      if (kind == 4) {
        // On kind 4, channels whose label lacks "Out" are inputs, numbered from 10240 by channel.
        if (c.label().find("Out") == std::string::npos) index.insert(10240 + c.channel().value());
      } else {
        // Other kinds pack port, front end and channel: port 0, front end 1, channel 5 gives
        // (0*4+1)*32+5 = 37.
        index.insert((c.port().value() * 4 + c.frontEnd().value()) * 32 + c.channel().value());
      }
    }
  }
  const std::vector<unsigned> electrodes = model.Electrodes();
  EXPECT_EQ(std::set<unsigned>(electrodes.begin(), electrodes.end()), index);
  // The set comparison alone would hide duplicate electrodes; the exact size also rules them out.
  EXPECT_EQ(electrodes.size(), 512u + 16u);
  EXPECT_EQ(model.ElectrodeModule(37), 3);
  EXPECT_EQ(model.ElectrodeModule(10245), 33);

  // Named things where the lookups look for them.
  EXPECT_GT(model.NamedProperty(0, "Stim Enable"), 0);
  EXPECT_GT(model.NamedProperty(1, "Stim Enable"), 0);
  EXPECT_GT(model.NamedProperty(1, "Stim Resolution"), 0);   // K71405 front end
  // A negative result means the module has no property of that name.
  EXPECT_LT(model.NamedProperty(3, "Stim Resolution"), 0);   // stimulating, no resolution setting
  EXPECT_LT(model.NamedProperty(5, "Stim Enable"), 0);       // plain front end
  EXPECT_GT(model.NamedProperty(34, "Capture Any Parallel Bit Change"), 0);
  // For the digital output the named lookup must return the fixed property id itself.
  EXPECT_EQ(model.NamedProperty(34, "Digital Output"), kDigitalOutputProperty);
  EXPECT_GT(model.NamedProperty(InstrumentModel::kWirelessModule, "Transceiver Command"), 0);
  EXPECT_GT(model.FilterSelection(2, "Spike Filter"), 0);
  EXPECT_NE(FindBlock(model, 1, Desc(model, 1).blockBound().value(), -1, "Stim Control Descriptor Block"), nullptr);
  EXPECT_NE(FindBlock(model, 2, Desc(model, 2).blockBound().value(), -1, "Threshold Values Descriptor Block"), nullptr);
  // The first spike stream plus 31 is the module's last stream, so the spike streams are numbered
  // consecutively up to the module's last stream.
  EXPECT_EQ(model.FindStream(2, "spk")->number + 31, model.Module(2)->streams.back().number);
  EXPECT_FALSE(model.FindStream(34, "serial")->offered);
  EXPECT_TRUE(model.StreamEnabled(1, model.FindStream(1, "raw")->number));
  EXPECT_FALSE(model.StreamEnabled(2, model.FindStream(2, "hifreq")->number));
}
