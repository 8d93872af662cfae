/*
 * Turns the instrument model into simulated data traffic, tick by tick: time packets, sample
 * packets for offered and enabled continuous streams, spike segments, digital events, and
 * stimulation segments queued by writes. Refresh rebuilds the stream lists from the model and has
 * to run after enables, periods or channel counts change. Every packet reaches a PacketSink
 * through Reserve then Commit. Drop and Repeat set per-stream faults that Copies consumes one
 * packet at a time; time packets never pass through them.
 */
#include "sim/DataGenerator.h"

#include <algorithm>
#include <cstring>

#include "protocol/KivoDataPackets.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoStreamNames.h"
#include "sim/DataFormula.h"

namespace kivo::sim {

DataGenerator::DataGenerator(const InstrumentModel& model, const Options& options)
    : model_(model), options_(options) {
  Refresh();
}

void DataGenerator::Refresh() {
  continuous_.clear();
  // There is one bucket per tick residue of the spike period, so Generate finds the segments due
  // at t with a single index. A period of 0 still gets one bucket.
  spikeBuckets_.assign(options_.spikePeriod ? options_.spikePeriod : 1, {});
  spikeStreams_ = 0;
  digitalStream_ = 0;
  for (uint8_t id : model_.ModuleIds()) {
    const ModuleInfo* m = model_.Module(id);
    for (const StreamInfo& s : m->streams) {
      if (!s.offered || !model_.StreamEnabled(id, s.number)) continue;
      if ((s.type == kStreamContinuous || s.type == KIVO_STREAM_TYPE_FLOAT) && s.period > 0 && s.channels > 0) {
        // Channels are capped at what one packet carries. base offsets each stream's pattern:
        // stream 3 of module 2 starts 303 + 422 = 725 ticks ahead.
        const uint16_t channels = static_cast<uint16_t>(
            std::min<size_t>(s.channels, s.type == KIVO_STREAM_TYPE_FLOAT ? kMaxFloatChannels : kMaxInt16Channels));
        continuous_.push_back({id, s.number, s.period, channels, s.type == KIVO_STREAM_TYPE_FLOAT,
                               101u * s.number + 211u * id});
      } else if (s.type == kStreamSegment && s.name == streams::kSpike && options_.spikePeriod && s.channel >= 0) {
        const uint32_t phase = SpikePhase(id, static_cast<unsigned>(s.channel), options_.spikePeriod);
        // The bucket is the residue where (t + phase) % period is 0. Period 3000 with phase 100
        // gives bucket 2900, and phase 0 gives bucket 0 instead of index 3000.
        spikeBuckets_[(options_.spikePeriod - phase) % options_.spikePeriod].push_back(
            {id, s.number, static_cast<uint8_t>(s.channel)});
        ++spikeStreams_;
      } else if (s.type == kStreamDigitalEvent && id == kDigitalModule) {
        // A later matching stream replaces an earlier one. Generate emits digital events only
        // while this number is nonzero.
        digitalStream_ = s.number;
      }
    }
  }
}

double DataGenerator::NominalPacketsPerSecond() const {
  // Counted at 30000 ticks a second, so a continuous stream of period 30 adds 1000. Faults and
  // stimulation segments are not included.
  double n = 30000.0 / kTimePacketTicks;
  for (const auto& c : continuous_) n += 30000.0 / c.period;
  if (options_.spikePeriod) n += static_cast<double>(spikeStreams_) * 30000.0 / options_.spikePeriod;
  if (digitalStream_ && options_.digitalPeriod) n += 30000.0 / options_.digitalPeriod;
  return n;
}

void DataGenerator::ScheduleStimSegment(uint8_t module, uint8_t stream, uint64_t time) {
  stimPending_.push_back({time, {module, stream}});
  // Kept sorted by time, then by module and stream, so Generate only has to look at the front.
  std::sort(stimPending_.begin(), stimPending_.end());
}

void DataGenerator::Drop(uint8_t module, uint8_t stream, unsigned count) {
  // A positive count means drop, and Repeat stores its count negated. A new fault replaces the
  // stream's earlier one, and a count of 0 changes nothing.
  if (count) faults_[{module, stream}] = static_cast<int>(count);
}

void DataGenerator::Repeat(uint8_t module, uint8_t stream, unsigned count) {
  if (count) faults_[{module, stream}] = -static_cast<int>(count);
}

// Answers 1 when there is no fault. A drop count gives 0 copies and a repeat count gives 2; each
// call steps the count toward 0 and erases the entry when it gets there. For example, Repeat(m, s,
// 2) yields 2, 2, then 1.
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
    // A copy count of 0 sends nothing and adds nothing to packetsSent_.
    std::memcpy(sink.Reserve(len), packet, len);
    sink.Commit();
    ++packetsSent_;
  }
}

// The samples are computed straight into the packet (the protocol writes its frame), so the
// full-rate path writes each packet once.
void DataGenerator::EmitContinuous(const Continuous& c, uint32_t t, PacketSink& sink) {
  const size_t valueBytes = c.isFloat ? 4 : 2;
  const size_t len = static_cast<size_t>(PacketWords(valueBytes * c.channels)) * 4;
  const bool faulty = !faults_.empty() && faults_.count({c.module, c.stream});
  // A faulty stream is built in scratch_ because it may go out zero or two times; otherwise the
  // samples go straight into the sink's reservation.
  uint8_t* p = faulty ? scratch_ : sink.Reserve(len);
  WriteContinuousPacketFrame(p, len, c.module, c.stream, t, c.channels, valueBytes);
  uint8_t* samples = p + kHeaderBytes;
  const uint32_t x = t + c.base;
  if (options_.neural) {
    const bool spikes = c.period == 1;
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      const int16_t v = NeuralSampleValue(c.module, c.base, ch, t, spikes, options_.spikePeriod);
      if (c.isFloat) {
        StoreLEFloat(samples + 4 * ch, static_cast<float>(v) + 0.25f);
      } else {
        StoreLE16(samples + 2 * ch, static_cast<uint16_t>(v));
      }
    }
  } else if (c.isFloat) {
    // A 12-bit ramp centred on 0, running from -2048 to 2047: with x = 725, channel 1 gives 762 -
    // 2048 = -1286. The float form adds 0.25.
    for (unsigned ch = 0; ch < c.channels; ++ch)
      StoreLEFloat(samples + 4 * ch, static_cast<float>(static_cast<int32_t>((x + 37u * ch) & 0xFFFu) - 2048) + 0.25f);
  } else {
    for (unsigned ch = 0; ch < c.channels; ++ch)
      StoreLE16(samples + 2 * ch, static_cast<uint16_t>(static_cast<int32_t>((x + 37u * ch) & 0xFFFu) - 2048));
  }
  if (faulty) {
    Send(p, len, Copies(c.module, c.stream), sink);
    return;
  }
  sink.Commit();
  ++packetsSent_;
}

void DataGenerator::EmitSegment(uint8_t module, uint8_t stream, uint16_t unit, uint32_t t, PacketSink& sink) {
  // Counted per module and stream, wrapping after 65535.
  const uint16_t seq = sequence_[module][stream]++;
  int16_t waveform[KivoSegmentDataPacketFixed::kSamples];
  for (unsigned k = 0; k < KivoSegmentDataPacketFixed::kSamples; ++k)
    waveform[k] = options_.neural ? static_cast<int16_t>(SpikeShape(unit, k) + NeuralNoise(t + k, stream))
                                  : SegmentSample(module, stream, t, k);
  const auto segment = KivoSegmentDataPacketFixed::Build(module, stream, t, seq, unit, waveform);
  Send(segment.bytes, KivoSegmentDataPacketFixed::kBytes, Copies(module, stream), sink);
}

void DataGenerator::EmitDigital(uint32_t t, PacketSink& sink) {
  const DigitalEventValues v = DigitalEventAt(t, options_.digitalPeriod);
  KivoDigitalEventPacket::Fields f;
  f.module = kDigitalModule;
  f.stream = digitalStream_;
  f.time = t;
  f.sequence = sequence_[kDigitalModule][digitalStream_]++;
  f.reason = v.reason;
  f.parallel = v.parallel;
  f.sma1 = v.sma[0];
  f.sma2 = v.sma[1];
  f.sma3 = v.sma[2];
  f.sma4 = v.sma[3];
  const auto event = KivoDigitalEventPacket::Build(f);
  Send(event.bytes, KivoDigitalEventPacket::kBytes, Copies(kDigitalModule, digitalStream_), sink);
}

// Module 0's time packet: a bare header, `stream` 1, stream type 0.
void DataGenerator::EmitTime(uint32_t t, PacketSink& sink) {
  WritePacket(sink.Reserve(kHeaderBytes), kHeaderBytes, kInstrumentProcessor, 0, 1, t, 0, 0, 0, ByteView());
  sink.Commit();
  ++packetsSent_;
}

void DataGenerator::Generate(uint64_t from, uint64_t to, PacketSink& sink) {
  const uint32_t sp = options_.spikePeriod;
  for (uint64_t tick = from; tick < to; ++tick) {
    // Patterns and periods use the low 32 bits of the tick; only the stimulation queue compares
    // against the full 64-bit tick.
    const auto t = static_cast<uint32_t>(tick);
    if (t % kTimePacketTicks == 0) EmitTime(t, sink);
    for (const Continuous& c : continuous_)
      if (c.period == 1 || t % c.period == 0) EmitContinuous(c, t, sink);
    // No segment fires at tick 0, matching NeuralSampleValue.
    if (sp && t > 0)
      for (const Segment& s : spikeBuckets_[t % sp]) EmitSegment(s.module, s.stream, SpikeUnit(s.channel), t, sink);
    if (digitalStream_ && options_.digitalPeriod && t > 0 && t % options_.digitalPeriod == 0) EmitDigital(t, sink);
    // Every stimulation segment already due goes out here, including ones scheduled before `from`,
    // each stamped with the current t and unit 0.
    while (!stimPending_.empty() && stimPending_.front().first <= tick) {
      const auto [module, stream] = stimPending_.front().second;
      stimPending_.erase(stimPending_.begin());
      EmitSegment(module, stream, 0, t, sink);
    }
  }
}

}  // namespace kivo::sim
