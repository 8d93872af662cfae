// Cache queries on a full instrument (16 front ends of 32 channels, every 30 kHz raw ring
// filled with 5 seconds): one second of raw data for 512 electrodes against a memcpy of the
// same number of floats, and the spikes of 512 electrodes.
//   BM_ContWindowRaw_512x1s: items = floats delivered; time = the query run back to back
//     into one reused output (as the floor runs); counter "ratio_vs_memcpy" = query time /
//     memcpy time of the same floats, measured in a second pass where the two take turns.
//   BM_WindowFloor_512x1s: the memcpy alone, items = floats.
//   BM_Spikes_512: GetSpikesByElec of 512 electrodes holding 50 spikes each; items = spikes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "sim/InstrumentModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::sim::InstrumentModel;

constexpr unsigned kElectrodes = 512;
constexpr unsigned kWindow = 30000;  // one second at 30 kHz
constexpr unsigned kSpikesPerElectrode = 50;

void Feed(KivoCache& cache, const uint8_t* bytes, size_t len) {
  const kivo::KivoPacket packet(bytes, len);
  cache.ProcKivoPacket(&packet);
}

// The full instrument, configured and with its raw rings filled, built once.
struct FullCache {
  InstrumentModel model;
  KivoCache cache;
  std::vector<unsigned> electrodes;
  uint32_t now = 1;

  FullCache() {
    for (const auto& p : model.ConfigPackets(1)) Feed(cache, p.data(), p.size());
    for (unsigned e : model.Electrodes())
      if (e < kivo::sim::kAnalogElectrodeBase && electrodes.size() < kElectrodes) electrodes.push_back(e);
    FillRaw(150000);
  }

  void FillRaw(unsigned samples) {
    uint8_t packet[kivo::kMaxPacketBytes];
    int16_t values[32];
    for (unsigned i = 0; i < samples; ++i, ++now) {
      for (int fe = 0; fe < kivo::sim::kMaxFrontEnds; ++fe) {
        const uint8_t module = InstrumentModel::FrontEndModule(fe);
        for (int c = 0; c < 32; ++c) values[c] = static_cast<int16_t>((now + static_cast<uint32_t>(c)) & 0x3FFF);
        const size_t len = kivo::WriteContinuousInt16Packet(packet, sizeof packet, module,
                                                            model.FindStream(module, "raw")->number,
                                                            now, values, 32);
        Feed(cache, packet, len);
      }
    }
  }

  // 50 spikes for each of the 512 electrodes, into their processing modules' rings.
  void FillSpikes() {
    int16_t wave[52] = {};
    for (unsigned e : electrodes) {
      const auto module = static_cast<uint8_t>(model.ElectrodeModule(e) + 1);
      const auto stream = static_cast<uint8_t>(model.FindStream(module, "spk")->number + e % 32);
      for (unsigned k = 0; k < kSpikesPerElectrode; ++k) {
        const auto rec = kivo::KivoSegmentDataPacketFixed::Build(module, stream, now + k,
                                                                 static_cast<uint16_t>(k), 1, wave);
        Feed(cache, rec.bytes, sizeof rec.bytes);
      }
    }
  }
};

FullCache& Full() {
  static FullCache* full = new FullCache();  // kept for the whole run
  return *full;
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_ContWindowRaw_512x1s(benchmark::State& state) {
  FullCache& full = Full();
  std::vector<float> out(size_t{kElectrodes} * kWindow, 1.0f);
  unsigned time = 0;
  auto query = [&] {
    const int n = full.cache.GetContDataRaw(&time, out.data(), kWindow, full.electrodes.data(),
                                            kElectrodes, 0);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  };
  // Timed: query after query on the same reused output, as the floor copies again and
  // again into the same buffers, so both meet the caches in the same state.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    query();
    state.SetIterationTime(Ns(Clock::now() - t0) / 1e9);
  }
  // The ratio: query and memcpy taking turns as many times, each meeting the caches as
  // the other left them.
  std::vector<float> floorSrc(out.size(), 2.0f), floorDst(out.size(), 3.0f);
  double workNs = 0, floorNs = 0;
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    const auto t0 = Clock::now();
    query();
    const auto t1 = Clock::now();
    std::memcpy(floorDst.data(), floorSrc.data(), floorSrc.size() * sizeof(float));
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    workNs += Ns(t1 - t0);
    floorNs += Ns(t2 - t1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kWindow);
  state.counters["ratio_vs_memcpy"] = floorNs > 0 ? workNs / floorNs : 0;
}

void BM_WindowFloor_512x1s(benchmark::State& state) {
  std::vector<float> src(size_t{kElectrodes} * kWindow, 2.0f), dst(src.size(), 3.0f);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kWindow);
}

void BM_Spikes_512(benchmark::State& state) {
  FullCache& full = Full();
  for (auto _ : state) {
    state.PauseTiming();
    full.FillSpikes();
    state.ResumeTiming();
    auto blocks = full.cache.GetSpikesByElec(full.electrodes);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kSpikesPerElectrode);
}

}  // namespace

BENCHMARK(BM_ContWindowRaw_512x1s)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WindowFloor_512x1s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spikes_512)->Unit(benchmark::kMicrosecond);
