#pragma once
// The simulated instrument's data, as functions of (module, stream, channel, time), so that
// tests and users can compute exactly what the simulator sends. sim/README.md states the
// same formulas.
#include <cstdint>

namespace kivo::sim {

// Integer continuous streams: a sawtooth of period 4096 ticks, offset per module, stream
// and channel: ((time + 37 channel + 101 stream + 211 module) mod 4096) - 2048.
inline int16_t SampleValue(unsigned module, unsigned stream, unsigned channel, uint32_t time) {
  const uint32_t x = time + 37u * channel + 101u * stream + 211u * module;
  return static_cast<int16_t>(static_cast<int32_t>(x & 0xFFFu) - 2048);
}

// Float continuous streams ("hi-res", "hifreq"): the same value plus a quarter.
inline float FloatSampleValue(unsigned module, unsigned stream, unsigned channel, uint32_t time) {
  return static_cast<float>(SampleValue(module, stream, channel, time)) + 0.25f;
}

// Spikes: the "spk" stream of front-end channel c on processing module m fires at every
// time t > 0 with (t + SpikePhase(m, c, period)) mod period = 0; `period` is the spike
// period option (3000 ticks, 10 spikes a second per channel, by default).
inline uint32_t SpikePhase(unsigned module, unsigned channel, uint32_t period) {
  return period ? (131u * module + 97u * channel) % period : 0;
}
inline bool SpikeAt(unsigned module, unsigned channel, uint32_t time, uint32_t period) {
  return period && time > 0 && (time + SpikePhase(module, channel, period)) % period == 0;
}

// Waveform segments (spikes and stimulation): sample k (0..51) of the segment of stream s
// of module m at time t is SampleValue(m, s, 0, t + k); the unit is channel mod 5 for
// spikes and 0 for stimulation waveforms.
inline int16_t SegmentSample(unsigned module, unsigned stream, uint32_t time, unsigned k) {
  return SampleValue(module, stream, 0, time + k);
}
inline uint16_t SpikeUnit(unsigned channel) { return static_cast<uint16_t>(channel % 5); }

// Digital events of module 34: one at every time t > 0 that is a multiple of the digital
// period option (3000 ticks by default), with n = t / period: reason 1, parallel = n mod
// 65536, sma1..sma4 = bits 0..3 of n.
struct DigitalEventValues {
  uint8_t reason;
  uint16_t parallel;
  uint16_t sma[4];
};
inline DigitalEventValues DigitalEventAt(uint32_t time, uint32_t period) {
  const uint32_t n = period ? time / period : 0;
  return {1, static_cast<uint16_t>(n & 0xFFFFu),
          {static_cast<uint16_t>(n & 1u), static_cast<uint16_t>((n >> 1) & 1u),
           static_cast<uint16_t>((n >> 2) & 1u), static_cast<uint16_t>((n >> 3) & 1u)}};
}

// Stimulation waveforms: a stimulation control packet for a channel's stimulation property
// makes the front end's "stim" stream of that channel send one segment this many ticks
// after the packet arrived (while the stream is enabled).
constexpr uint32_t kStimSegmentDelayTicks = 30;

// Impedance measurements: the first value of channel c of module m (ohms); the second
// value of each pair is -30 (phase, degrees).
inline float ImpedanceOhms(unsigned module, unsigned channel) {
  return 100000.0f + 1000.0f * static_cast<float>(channel) + 10.0f * static_cast<float>(module);
}

// The "neural" signals (kivosim --signals neural, for demonstrations): integer continuous
// streams carry a 8 Hz wave of 200 counts, noise of at most 64 counts and, on period-1
// streams, each spike of the channel (SpikeAt on module m + 1) drawn into samples t0..t0+51;
// waveform segments carry the spike shape of their unit plus the same noise. Float streams
// are the integer value plus a quarter, as in the test pattern.
constexpr uint32_t kNeuralWaveTicks = 3750;  // 8 Hz
constexpr unsigned kSpikeSamples = 52;

// Noise of at most +-64 counts, a hash of the time and the channel.
inline int32_t NeuralNoise(uint32_t time, unsigned channel) {
  uint32_t h = time * 2654435761u ^ (channel + 1u) * 0x9E3779B9u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<int32_t>(h & 0x7Fu) - 64;
}

// Sample k of the spike shape of `unit`: a trough of -400 counts (100 uV) at sample 12 and a
// smaller, slower peak at sample 22; units 1 to 4 are a quarter larger each.
int16_t SpikeShape(unsigned unit, unsigned k);

// The neural value of channel c of an integer stream of module m at time t (see above);
// `base` is the stream's offset 101 s + 211 m, `spikePeriod` the spike period option.
int16_t NeuralSampleValue(unsigned module, uint32_t base, unsigned channel, uint32_t time, bool withSpikes,
                          uint32_t spikePeriod);

// Module 0 sends a time packet (header only, `stream` 1, stream type 0) every this many ticks.
constexpr uint32_t kTimePacketTicks = 30;

}  // namespace kivo::sim
