#pragma once
// Produces the instrument's data packets for a run of clock ticks, in time order: module 0
// time packets, every enabled continuous stream at its period, spike and stimulation
// segments and digital events with per-stream sequence counters (values: DataFormula.h).
// Sequence faults (dropped or repeated packets of a stream) are applied here.
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "protocol/KivoDataPackets.h"
#include "sim/InstrumentModel.h"
#include "sim/PacketSink.h"

namespace kivo::sim {

class DataGenerator {
 public:
  struct Options {
    uint32_t spikePeriod = 3000;    // ticks between spikes of one channel (0: no spikes)
    uint32_t digitalPeriod = 3000;  // ticks between digital events (0: none)
    bool neural = false;            // neural-looking signals instead of the test pattern
  };

  DataGenerator(const InstrumentModel& model, const Options& options);

  // Re-reads stream enables and periods from the model (after writes or config changes).
  void Refresh();
  // Emits every packet with a time in [from, to) (64-bit tick counts; packet times are
  // their low 32 bits).
  void Generate(uint64_t from, uint64_t to, PacketSink& sink);

  // A stimulation waveform segment of (module, stream) at `time`.
  void ScheduleStimSegment(uint8_t module, uint8_t stream, uint64_t time);
  // The next `count` packets of a segment or digital stream (or continuous) are not sent
  // (their sequence numbers are used up) or sent twice.
  void Drop(uint8_t module, uint8_t stream, unsigned count);
  void Repeat(uint8_t module, uint8_t stream, unsigned count);

  // Every sequence counter starts again from 0 (an instrument restart).
  void RestartSequences() { sequence_ = {}; }

  uint64_t PacketsSent() const { return packetsSent_; }
  // Packets per second at the current enables (time packets included, stimulation not).
  double NominalPacketsPerSecond() const;
  uint16_t Sequence(uint8_t module, uint8_t stream) const { return sequence_[module][stream]; }

 private:
  struct Continuous {
    uint8_t module, stream, period;
    uint16_t channels;
    bool isFloat;
    uint32_t base;  // 101 stream + 211 module
  };
  struct Segment {
    uint8_t module, stream, channel;
  };
  void EmitContinuous(const Continuous& c, uint32_t t, PacketSink& sink);
  void EmitSegment(uint8_t module, uint8_t stream, uint16_t unit, uint32_t t, PacketSink& sink);
  void EmitDigital(uint32_t t, PacketSink& sink);
  void EmitTime(uint32_t t, PacketSink& sink);
  // Applies drop/repeat faults: how many times to send this packet (0, 1 or 2).
  int Copies(uint8_t module, uint8_t stream);
  void Send(const uint8_t* packet, size_t len, int copies, PacketSink& sink);

  const InstrumentModel& model_;
  Options options_;
  std::vector<Continuous> continuous_;
  std::vector<std::vector<Segment>> spikeBuckets_;  // by time mod spikePeriod
  size_t spikeStreams_ = 0;
  uint8_t digitalStream_ = 0;  // 0: no enabled digital event stream
  std::vector<std::pair<uint64_t, std::pair<uint8_t, uint8_t>>> stimPending_;
  std::array<std::array<uint16_t, 256>, 256> sequence_{};
  std::map<std::pair<uint8_t, uint8_t>, int> faults_;  // >0 drop count, <0 repeat count
  uint64_t packetsSent_ = 0;
  uint8_t scratch_[kMaxPacketBytes] = {};  // a continuous packet sent 0 or 2 times
};

}  // namespace kivo::sim
