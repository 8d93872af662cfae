/*
 * Helpers that turn test-chosen fields into wire packets and push them through the cache's
 * single-packet intake. Each packet builder writes into a buffer of kMaxPacketBytes and trims it
 * to the length the protocol writer reports, so the returned bytes are exactly one packet.
 * MiniModule holds a module's configuration as one payload per property id, with the module
 * descriptor at id 0, and replays those payloads as property reports. ProcessorModule and
 * OneStreamModule are ready-made modules that let a test assemble a whole instrument without the
 * simulator model.
 */
#pragma once
// Packet makers and small hand-built modules for the cache tests.
#include <cstdint>
#include <string>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoStreamDescriptors.h"
#include "sim/InstrumentModel.h"

namespace cachetest {

using Bytes = std::vector<uint8_t>;

inline kivo::ByteView View(const Bytes& b) { return kivo::ByteView(b.data(), b.size()); }

// One packet per call; tests that need batch intake call ProcKivoPackets directly.
inline void Feed(KivoCache& cache, const Bytes& bytes) {
  const kivo::KivoPacket packet(bytes.data(), bytes.size());
  cache.ProcKivoPacket(&packet);
}

// Configuration arrives as a property report; its time stamp defaults to 1, the same default Prime
// and MiniModule use.
inline Bytes Config(uint8_t module, uint16_t id, const Bytes& payload, uint32_t time = 1) {
  return kivo::BuildPropertyReport(module, id, time, View(payload));
}

inline Bytes Packet(uint8_t processor, uint8_t module, uint8_t stream, uint32_t time, uint8_t byte8,
                    uint8_t byte9, uint16_t bytes10to11, const Bytes& payload = {}) {
  // The buffer starts at the largest packet size so the writer never runs short. The resize then
  // drops the unused tail, leaving exactly the length WritePacket returned.
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WritePacket(out.data(), out.size(), processor, module, stream, time, byte8, byte9,
                               bytes10to11, View(payload)));
  return out;
}

inline Bytes Raw(uint8_t module, uint8_t stream, uint32_t time, const std::vector<int16_t>& samples,
                 uint8_t flags = 0) {
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WriteContinuousInt16Packet(out.data(), out.size(), module, stream, time, samples.data(),
                                              samples.size(), flags));
  return out;
}

inline Bytes FloatSample(uint8_t module, uint8_t stream, uint32_t time, const std::vector<float>& samples) {
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WriteContinuousFloatPacket(out.data(), out.size(), module, stream, time, samples.data(),
                                              samples.size()));
  return out;
}

inline Bytes Segment(uint8_t module, uint8_t stream, uint32_t time, uint16_t sequence) {
  int16_t wave[52] = {};
  // A ramp from 0 to 51 fills the fixed 52-sample waveform, so every segment carries the same
  // samples.
  for (int k = 0; k < 52; ++k) wave[k] = static_cast<int16_t>(k);
  const auto rec = kivo::KivoSegmentDataPacketFixed::Build(module, stream, time, sequence, 3, wave);
  return Bytes(rec.bytes, rec.bytes + sizeof rec.bytes);
}

inline Bytes Digital(uint8_t module, uint32_t time, uint16_t sequence) {
  kivo::KivoDigitalEventPacket::Fields f;
  f.module = module;
  f.time = time;
  f.sequence = sequence;
  // Fixed, so events built here differ only in module, time and sequence.
  f.parallel = 0x55;
  const auto rec = kivo::KivoDigitalEventPacket::Build(f);
  return Bytes(rec.bytes, rec.bytes + sizeof rec.bytes);
}

// Every configuration packet of the model, module 0 carrying time `time`.
inline void Prime(KivoCache& cache, const kivo::sim::InstrumentModel& model, uint32_t time = 1) {
  for (const auto& p : model.ConfigPackets(time)) Feed(cache, p);
}

inline kivo::sim::InstrumentModel::Options SmallInstrument(int frontEnds = 2) {
  kivo::sim::InstrumentModel::Options o;
  o.frontEnds = frontEnds;
  // Both counts follow the argument; every other option keeps the model's default.
  o.stimFrontEnds = frontEnds;
  return o;
}

// A module built by hand: its descriptor (kind, block bound, property count, label) at
// property 0 and whatever payloads a test places at the other ids.
struct MiniModule {
  uint8_t id;
  std::vector<Bytes> props;

  MiniModule(uint8_t moduleId, uint16_t kind, uint16_t blockBound, uint16_t count, const std::string& label = "")
      : id(moduleId), props(count) {
    kivo::KivoModuleDesc::Fields f;
    // The descriptor carries the module number plus one; for example, module 3 writes 4.
    f.moduleNumberPlusOne = static_cast<uint8_t>(moduleId + 1);
    f.kind = kind;
    f.blockBound = blockBound;
    f.propertyCount = count;
    f.label = label;
    props[0] = kivo::KivoModuleDesc::Build(f);
  }
  // at() makes an id at or past the property count throw std::out_of_range instead of writing
  // outside the table.
  MiniModule& Set(uint16_t pid, const Bytes& payload) {
    props.at(pid) = payload;
    return *this;
  }
  // Fills every property not yet set with a Bool.
  MiniModule& FillRest() {
    for (auto& p : props)
      if (p.empty()) p = kivo::KivoBool::Build(false);
    return *this;
  }
  std::vector<Bytes> Packets(uint32_t time = 1) const {
    std::vector<Bytes> out;
    for (size_t k = 0; k < props.size(); ++k)
      if (!props[k].empty()) out.push_back(Config(id, static_cast<uint16_t>(k), props[k], time));
    return out;
  }
  void FeedTo(KivoCache& cache, uint32_t time = 1) const {
    for (const auto& p : Packets(time)) Feed(cache, p);
  }
};

inline Bytes StreamDesc(uint8_t type, uint8_t period, uint16_t firstSignal, uint16_t channels,
                        const std::string& name, const std::string& label = "", float factor = 1.0f,
                        uint16_t flags = 0) {
  kivo::KivoOutputStreamDesc::Fields f;
  f.streamType = type;
  f.samplePeriod = period;
  f.firstSignalId = firstSignal;
  f.channelCount = channels;
  f.conversionFactor = factor;
  f.label = label;
  f.shortName = name;
  f.flags = flags;
  return kivo::KivoOutputStreamDesc::Build(f);
}

// Module 0 of a hand-built instrument: six properties, the processor descriptor at 5
// announcing `others` further modules.
inline MiniModule ProcessorModule(uint16_t others, const std::string& model = "Tavu 512") {
  // Kind 0, block bound 1, six properties. The descriptor at 5 announces `others` further modules;
  // the cache's module set is complete once that many plus module 0 are known.
  MiniModule m(0, 0, 1, 6, "Tavu processor");
  m.Set(5, kivo::KivoProcessorDesc::Build(others, model, "SN1"));
  m.FillRest();
  return m;
}

// A module of kind 8 with one single-channel integer stream "raw" (period 1) as stream 1.
inline MiniModule OneStreamModule(uint8_t id) {
  // Property 1 is the property-block descriptor and property 2 describes stream 1 with one channel
  // starting at signal 3. Ids 3 and 4 get Bools, so the module is complete once fed.
  MiniModule m(id, 8, 2, 5);
  m.Set(1, kivo::KivoPropertyBlockDesc::Build(18, 1, 2));
  m.Set(2, StreamDesc(1, 1, 3, 1, "raw"));
  m.FillRest();
  return m;
}

}  // namespace cachetest
