/*
 * Computes simulated neural samples from two tables built once on first use: spike waveforms for
 * five units and one sine cycle. Per-sample noise is added on top. A continuous channel takes its
 * spike phase from module + 1, so its spikes line up with the segments of a spike stream on that
 * module.
 */
#include "sim/DataFormula.h"

#include <array>
#include <cmath>

namespace kivo::sim {

namespace {

struct NeuralTables {
  std::array<std::array<int16_t, kSpikeSamples>, 5> spike{};  // by unit
  std::array<int16_t, kNeuralWaveTicks> wave{};
  NeuralTables() {
    constexpr double kPi = 3.14159265358979323846;
    for (unsigned u = 0; u < spike.size(); ++u) {
      // Unit u has a trough depth of 400 (1 + 0.25 u): 400 for unit 0 and 800 for unit 4. A
      // positive lobe of 0.35 of that depth follows ten samples later.
      const double a = 400.0 * (1.0 + 0.25 * u);
      for (unsigned k = 0; k < kSpikeSamples; ++k) {
        const double trough = (k - 12.0) / 3.0;
        const double peak = (k - 22.0) / 6.0;
        spike[u][k] = static_cast<int16_t>(std::lround(-a * std::exp(-trough * trough) + 0.35 * a * std::exp(-peak * peak)));
      }
    }
    for (uint32_t t = 0; t < kNeuralWaveTicks; ++t)
      wave[t] = static_cast<int16_t>(std::lround(200.0 * std::sin(2.0 * kPi * t / kNeuralWaveTicks)));
  }
};

const NeuralTables& Tables() {
  static const NeuralTables tables;
  return tables;
}

}  // namespace

int16_t SpikeShape(unsigned unit, unsigned k) {
  return k < kSpikeSamples ? Tables().spike[unit % 5][k] : int16_t{0};
}

int16_t NeuralSampleValue(unsigned module, uint32_t base, unsigned channel, uint32_t time, bool withSpikes,
                          uint32_t spikePeriod) {
  const NeuralTables& tables = Tables();
  int32_t v = tables.wave[(time + base + 37u * channel) % kNeuralWaveTicks] + NeuralNoise(time, channel);
  if (withSpikes && spikePeriod) {
    // Samples t0 .. t0 + 51 of a spike that fired at t0 > 0 on this channel.
    const uint32_t since = (time + SpikePhase(module + 1, channel, spikePeriod)) % spikePeriod;
    // For example, period 3000 with phase 100 fires at 2900, and time 2910 adds spike sample 10.
    if (since < kSpikeSamples && time >= since && time - since > 0)
      v += tables.spike[SpikeUnit(channel)][since];
  }
  return static_cast<int16_t>(v);
}

}  // namespace kivo::sim
