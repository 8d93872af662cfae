// The plug-in's data commands through the test host on a full instrument (16 front ends,
// 512 electrodes), each against a floor measured in the same run:
//   BM_MexCont_512x1s: kivomex('cont', 1:512, 1000, 'raw') whole (arguments, 512 window
//     reads, the double matrix and its release); items = samples returned. Counter
//     "ratio_vs_floor": its thread CPU time over the floor's, the two taking turns.
//   BM_ContFloor_512x1s: the same number of int16 values scaled into a new double array.
//   BM_MexSpike_512x50: [n, t, w, u] = kivomex('spike', 1:512) with 50 waveforms buffered
//     per electrode (refilled untimed); items = waveform samples. Counter "ratio_vs_floor"
//     (thread CPU time) against scaling the same number of int16 samples into a new double
//     array.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <vector>

#include "MexTestHost.h"
#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "connection/OperNetwork.h"
#include "protocol/KivoDataPackets.h"
#include "sim/InstrumentModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::sim::InstrumentModel;
namespace Oper = Network::OperNetwork;

constexpr unsigned kElectrodes = 512;
constexpr unsigned kWindow = 30000;  // one second at 30 kHz
constexpr unsigned kSpikes = 50;
constexpr size_t kSegmentSamples = 52;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// CPU time of this thread: on a machine shared with other work the ratios are taken from it
// (wall time counts the waits for a core too).
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void Feed(KivoCache& cache, const uint8_t* bytes, size_t len) {
  const kivo::KivoPacket packet(bytes, len);
  cache.ProcKivoPacket(&packet);
}

// The plug-in's connection made of a cache holding the full instrument's configuration and
// a little more than a second of raw samples on every front end, and a client without link.
class Connection {
 public:
  Connection() {
    kivo::ExchangeCurrentSession(std::make_shared<kivo::Session>(std::make_unique<KivoCache>()));
    for (const auto& p : model_.ConfigPackets(1)) Feed(kivo::CurrentSession()->Cache(), p.data(), p.size());
    uint8_t packet[kivo::kMaxPacketBytes];
    int16_t values[32];
    for (unsigned i = 0; i < kWindow + 1000; ++i, ++now_) {
      for (int fe = 0; fe < model_.options().frontEnds; ++fe) {
        const uint8_t module = InstrumentModel::FrontEndModule(fe);
        for (int c = 0; c < 32; ++c) values[c] = static_cast<int16_t>((now_ + static_cast<uint32_t>(c)) & 0x3FFF);
        const size_t len = kivo::WriteContinuousInt16Packet(packet, sizeof packet, module,
                                                            model_.FindStream(module, "raw")->number, now_, values, 32);
        Feed(kivo::CurrentSession()->Cache(), packet, len);
      }
    }
  }
  ~Connection() {
    mexhost::Unload();
    Oper::NetworkShutdown();
  }

  // 50 waveforms for each of electrodes 1..512 (ids 0..511).
  void FillSpikes() {
    int16_t wave[kSegmentSamples];
    for (size_t k = 0; k < kSegmentSamples; ++k) wave[k] = static_cast<int16_t>(100 * k - 2600);
    for (unsigned e = 0; e < kElectrodes; ++e) {
      const auto module = static_cast<uint8_t>(InstrumentModel::ProcessingModule(static_cast<int>(e / 32)));
      const auto stream = static_cast<uint8_t>(model_.FindStream(module, "spk")->number + e % 32);
      for (unsigned k = 0; k < kSpikes; ++k) {
        const auto rec = kivo::KivoSegmentDataPacketFixed::Build(module, stream, now_ + k, static_cast<uint16_t>(k),
                                                                 static_cast<uint16_t>(k % 5), wave);
        Feed(kivo::CurrentSession()->Cache(), rec.bytes, sizeof rec.bytes);
      }
    }
    now_ += kSpikes;
  }

 private:
  InstrumentModel model_;
  uint32_t now_ = 1;
};

// The floor: `n` int16 values scaled into a new (zeroed, as a host's) double array.
struct ScaleFloor {
  explicit ScaleFloor(size_t n) : src(n) {
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<int16_t>(i & 0x3FFF);
  }
  void Run() {
    std::unique_ptr<double[]> out(new double[src.size()]());
    const float factor = 0.25f;
    for (size_t i = 0; i < src.size(); ++i) out[i] = static_cast<double>(static_cast<float>(src[i]) * factor);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  std::vector<int16_t> src;
};

std::vector<double> Numbers(unsigned n) {
  std::vector<double> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

void BM_MexCont_512x1s(benchmark::State& state) {
  Connection connection;
  const auto command = mexhost::Text("cont");
  const auto electrodes = mexhost::Row(Numbers(kElectrodes));
  const auto duration = mexhost::Double(1000);
  const auto stream = mexhost::Text("raw");
  auto call = [&] {
    const mexhost::Result r = mexhost::Call(2, command, electrodes, duration, stream);
    if (r.raised || mexhost::Cols(r.Out(0)) != kWindow) state.SkipWithError(r.error.c_str());
  };
  ScaleFloor floor(size_t{kElectrodes} * kWindow);
  double workNs = 0, floorNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuNs();
    call();
    const double c1 = ThreadCpuNs();
    const auto t1 = Clock::now();
    floor.Run();
    const double c2 = ThreadCpuNs();
    state.SetIterationTime(Ns(t1 - t0) / 1e9);
    workNs += c1 - c0;
    floorNs += c2 - c1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kWindow);
  state.counters["ratio_vs_floor"] = floorNs > 0 ? workNs / floorNs : 0;
}

void BM_ContFloor_512x1s(benchmark::State& state) {
  ScaleFloor floor(size_t{kElectrodes} * kWindow);
  for (auto _ : state) floor.Run();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kWindow);
}

void BM_MexSpike_512x50(benchmark::State& state) {
  Connection connection;
  const auto command = mexhost::Text("spike");
  const auto electrodes = mexhost::Row(Numbers(kElectrodes));
  ScaleFloor floor(size_t{kElectrodes} * kSpikes * kSegmentSamples);
  double workNs = 0, floorNs = 0;
  for (auto _ : state) {
    connection.FillSpikes();
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuNs();
    {
      const mexhost::Result r = mexhost::Call(4, command, electrodes);
      if (r.raised || mexhost::Values(r.Out(0))[0] != kSpikes) state.SkipWithError("spike read failed");
    }
    const double c1 = ThreadCpuNs();
    const auto t1 = Clock::now();
    floor.Run();
    const double c2 = ThreadCpuNs();
    state.SetIterationTime(Ns(t1 - t0) / 1e9);
    workNs += c1 - c0;
    floorNs += c2 - c1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kElectrodes * kSpikes * kSegmentSamples);
  state.counters["ratio_vs_floor"] = floorNs > 0 ? workNs / floorNs : 0;
}

}  // namespace

BENCHMARK(BM_MexCont_512x1s)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ContFloor_512x1s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MexSpike_512x50)->Unit(benchmark::kMillisecond)->UseManualTime();
