#include "sim/DataGenerator.h"

#include <algorithm>
#include <cstring>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"
#include "sim/DataFormula.h"

namespace kivo::sim {
namespace {

constexpr size_t kSegmentBytes = 120;
constexpr size_t kDigitalBytes = 28;
constexpr unsigned kSegmentSamples = 52;

void DataHeader(uint8_t* p, size_t len, uint8_t module, uint8_t stream, uint32_t time, uint8_t type,
                uint16_t word10) {
  p[0] = static_cast<uint8_t>(len / 4);
  p[1] = kInstrumentProcessor;
  p[2] = module;
  p[3] = stream;
  StoreLE32(p + 4, time);
  p[8] = type;
  p[9] = 0;
  StoreLE16(p + 10, word10);
}

}  // namespace

DataGenerator::DataGenerator(const InstrumentModel& model, const Options& options)
    : model_(model), options_(options) {
  Refresh();
}

void DataGenerator::Refresh() {
  continuous_.clear();
  spikeBuckets_.assign(options_.spikePeriod ? options_.spikePeriod : 1, {});
  spikeStreams_ = 0;
  digitalStream_ = 0;
  for (uint8_t id : model_.ModuleIds()) {
    const ModuleInfo* m = model_.Module(id);
    for (const StreamInfo& s : m->streams) {
      if (!s.offered || !model_.StreamEnabled(id, s.number)) continue;
      if ((s.type == kDescContinuous || s.type == kDescFloat) && s.period > 0 && s.channels > 0) {
        const uint16_t channels = std::min<uint16_t>(s.channels, s.type == kDescFloat ? 252 : 504);
        continuous_.push_back({id, s.number, s.period, channels, s.type == kDescFloat,
                               101u * s.number + 211u * id});
      } else if (s.type == kDescSegment && s.name == "spk" && options_.spikePeriod && s.channel >= 0) {
        const uint32_t phase = SpikePhase(id, static_cast<unsigned>(s.channel), options_.spikePeriod);
        spikeBuckets_[(options_.spikePeriod - phase) % options_.spikePeriod].push_back(
            {id, s.number, static_cast<uint8_t>(s.channel)});
        ++spikeStreams_;
      } else if (s.type == kDescLegacyDigital && id == kDigitalModule) {
        digitalStream_ = s.number;
      }
    }
  }
}

double DataGenerator::NominalPacketsPerSecond() const {
  double n = 30000.0 / kTimePacketTicks;
  for (const auto& c : continuous_) n += 30000.0 / c.period;
  if (options_.spikePeriod) n += static_cast<double>(spikeStreams_) * 30000.0 / options_.spikePeriod;
  if (digitalStream_ && options_.digitalPeriod) n += 30000.0 / options_.digitalPeriod;
  return n;
}

void DataGenerator::ScheduleStimSegment(uint8_t module, uint8_t stream, uint64_t time) {
  stimPending_.push_back({time, {module, stream}});
  std::sort(stimPending_.begin(), stimPending_.end());
}

void DataGenerator::Drop(uint8_t module, uint8_t stream, unsigned count) {
  if (count) faults_[{module, stream}] = static_cast<int>(count);
}

void DataGenerator::Repeat(uint8_t module, uint8_t stream, unsigned count) {
  if (count) faults_[{module, stream}] = -static_cast<int>(count);
}

int DataGenerator::Copies(uint8_t module, uint8_t stream) {
  auto it = faults_.find({module, stream});
  if (it == faults_.end()) return 1;
  int copies = 1;
  if (it->second > 0) {
    copies = 0;
    --it->second;
  } else {
    copies = 2;
    ++it->second;
  }
  if (it->second == 0) faults_.erase(it);
  return copies;
}

void DataGenerator::Send(const uint8_t* packet, size_t len, int copies, PacketSink& sink) {
  for (int k = 0; k < copies; ++k) {
    std::memcpy(sink.Reserve(len), packet, len);
    sink.Commit();
    ++packetsSent_;
  }
}

void DataGenerator::EmitContinuous(const Continuous& c, uint32_t t, PacketSink& sink) {
  const size_t payload = c.isFloat ? 4u * c.channels : (2u * c.channels + 3u) & ~size_t{3};
  const size_t len = kHeaderBytes + payload;
  const bool faulty = !faults_.empty() && faults_.count({c.module, c.stream});
  uint8_t* p = faulty ? scratch_ : sink.Reserve(len);
  DataHeader(p, len, c.module, c.stream, t, kStreamContinuous, 0);
  const uint32_t x = t + c.base;
  if (c.isFloat) {
    for (unsigned ch = 0; ch < c.channels; ++ch)
      StoreLEFloat(p + 12 + 4 * ch, static_cast<float>(static_cast<int32_t>((x + 37u * ch) & 0xFFFu) - 2048) + 0.25f);
  } else {
    for (unsigned ch = 0; ch < c.channels; ++ch)
      StoreLE16(p + 12 + 2 * ch, static_cast<uint16_t>(static_cast<int32_t>((x + 37u * ch) & 0xFFFu) - 2048));
    if (c.channels & 1u) StoreLE16(p + 12 + 2 * c.channels, 0);
  }
  if (faulty) {
    Send(p, len, Copies(c.module, c.stream), sink);
    return;
  }
  sink.Commit();
  ++packetsSent_;
}

void DataGenerator::EmitSegment(uint8_t module, uint8_t stream, uint16_t unit, uint32_t t, PacketSink& sink) {
  uint8_t* p = scratch_;
  const uint16_t seq = sequence_[module][stream]++;
  DataHeader(p, kSegmentBytes, module, stream, t, kStreamSegment, seq);
  StoreLE16(p + 12, unit);
  StoreLE16(p + 14, 0);
  for (unsigned k = 0; k < kSegmentSamples; ++k)
    StoreLE16(p + 16 + 2 * k, static_cast<uint16_t>(SegmentSample(module, stream, t, k)));
  Send(p, kSegmentBytes, Copies(module, stream), sink);
}

void DataGenerator::EmitDigital(uint32_t t, PacketSink& sink) {
  uint8_t* p = scratch_;
  std::memset(p, 0, kDigitalBytes);
  const uint16_t seq = sequence_[kDigitalModule][digitalStream_]++;
  DataHeader(p, kDigitalBytes, kDigitalModule, digitalStream_, t, kStreamDigitalEvent, seq);
  const DigitalEventValues v = DigitalEventAt(t, options_.digitalPeriod);
  p[12] = v.reason;
  StoreLE16(p + 14, v.parallel);
  for (int k = 0; k < 4; ++k) StoreLE16(p + 16 + 2 * k, v.sma[k]);
  Send(p, kDigitalBytes, Copies(kDigitalModule, digitalStream_), sink);
}

void DataGenerator::EmitTime(uint32_t t, PacketSink& sink) {
  uint8_t* p = sink.Reserve(kHeaderBytes);
  DataHeader(p, kHeaderBytes, 0, 1, t, 0, 0);
  sink.Commit();
  ++packetsSent_;
}

void DataGenerator::Generate(uint64_t from, uint64_t to, PacketSink& sink) {
  const uint32_t sp = options_.spikePeriod;
  for (uint64_t tick = from; tick < to; ++tick) {
    const auto t = static_cast<uint32_t>(tick);
    if (t % kTimePacketTicks == 0) EmitTime(t, sink);
    for (const Continuous& c : continuous_)
      if (c.period == 1 || t % c.period == 0) EmitContinuous(c, t, sink);
    if (sp && t > 0)
      for (const Segment& s : spikeBuckets_[t % sp]) EmitSegment(s.module, s.stream, SpikeUnit(s.channel), t, sink);
    if (digitalStream_ && options_.digitalPeriod && t > 0 && t % options_.digitalPeriod == 0) EmitDigital(t, sink);
    while (!stimPending_.empty() && stimPending_.front().first <= tick) {
      const auto [module, stream] = stimPending_.front().second;
      stimPending_.erase(stimPending_.begin());
      EmitSegment(module, stream, 0, t, sink);
    }
  }
}

}  // namespace kivo::sim
