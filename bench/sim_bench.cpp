// The simulator's data path: generating a 16-front-end instrument's packets (default
// enables) against the real instrument's rate, and against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/DataGenerator.h"
#include "sim/InstrumentModel.h"

using namespace kivo::sim;

namespace {

// Packs packets back to back into a 64 KiB buffer, as the datagram batcher does.
class PackingSink : public PacketSink {
 public:
  uint8_t* Reserve(size_t len) override {
    if (used_ + len > buf_.size()) used_ = 0;
    pending_ = len;
    return buf_.data() + used_;
  }
  void Commit() override {
    used_ += pending_;
    bytes += pending_;
  }
  void Config(const uint8_t*, size_t) override {}
  uint64_t bytes = 0;

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  size_t used_ = 0, pending_ = 0;
};

constexpr uint64_t kTicksPerIteration = 300;  // 10 ms of instrument time

void BM_SimGenerate_FullInstrument(benchmark::State& state) {
  InstrumentModel model;
  DataGenerator gen(model, {});
  PackingSink sink;
  uint64_t tick = 1;
  for (auto _ : state) {
    gen.Generate(tick, tick + kTicksPerIteration, sink);
    tick += kTicksPerIteration;
  }
  state.SetItemsProcessed(static_cast<int64_t>(gen.PacketsSent()));
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
  // Instrument seconds generated per second of this thread's time: at least 1 holds the rate.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(tick - 1) / 30000.0, benchmark::Counter::kIsRate);
  state.counters["nominal_pps"] = gen.NominalPacketsPerSecond();
}
BENCHMARK(BM_SimGenerate_FullInstrument);

// Floor: copying the same bytes (10 ms of a full instrument) in packet-sized pieces.
void BM_SimGenerateFloor_FullInstrument(benchmark::State& state) {
  InstrumentModel model;
  DataGenerator gen(model, {});
  PackingSink probe;
  gen.Generate(1, 1 + kTicksPerIteration, probe);
  const size_t packets = gen.PacketsSent();
  const size_t avg = probe.bytes / packets;
  std::vector<uint8_t> src(1024, 7);
  PackingSink sink;
  for (auto _ : state) {
    for (size_t k = 0; k < packets; ++k) {
      std::memcpy(sink.Reserve(avg), src.data(), avg);
      sink.Commit();
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
}
BENCHMARK(BM_SimGenerateFloor_FullInstrument);

}  // namespace
