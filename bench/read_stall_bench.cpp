// Large reads against the receiving: two threads read 512 electrodes x 1 s of the raw stream
// back to back through kivolib (the read 'cont' makes: one into doubles, one into floats, each
// into freshly allocated memory whose pages fault in on first touch, as a host's new result
// array does) while the simulated instrument (in this process) streams 16 front ends at its
// real rate. Counters: reads done, the slowest read (ms), the datagrams the kernel dropped,
// the sequence gaps and missing samples of the run, the ticks the simulator skipped (starved
// of CPU: missing samples that are not the receiver's), and the longest time the network
// thread waited for the cache lock (receiver_wait_max_ms; the goal is about a millisecond). Opens
// sockets on the lab ports, so it runs only inside a private network namespace:
//   tests/netns-run build/<dir>/bench/kivo_bench --benchmark_filter=ReadsWhileStreaming
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "BenchNamespace.h"
#include "cache/KivoCache.h"
#include "connection/Session.h"
#include "kivolib.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

void BM_ReadsWhileStreaming(benchmark::State& state) {
  if (const char* why = kivo::bench::WhyNoNamespace()) {
    state.SkipWithError(why);
    return;
  }
  kivo::sim::Simulator::Options options;
  options.instrument.model.frontEnds = 16;
  kivo::sim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (kv_open() != 0) {
    state.SkipWithError("no handshake");
    return;
  }
  std::vector<unsigned> electrodes(1024);
  electrodes.resize(static_cast<size_t>(std::max(0, kv_list_elec(electrodes.data(), 1024, ""))));
  electrodes.erase(std::remove_if(electrodes.begin(), electrodes.end(),
                                  [](unsigned e) { return e >= KivoCache::kFirstAnalogElectrode; }),
                   electrodes.end());
  if (electrodes.size() > 512) electrodes.resize(512);
  const int n = static_cast<int>(electrodes.size());
  constexpr int kSamples = 30000;  // 1 s of the 30 kHz raw stream
  const int reads = static_cast<int>(state.range(0));
  // Let the rings fill a second, so that every read copies whole windows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  KivoCache& cache = kivo::CurrentSession()->Cache();
  kv_link_info before{};
  kv_link_status(&before);
  const uint64_t skippedBefore = sim.GetStats().skippedTicks;
  cache.LongestReceiverLockWaitNs(true);
  std::atomic<double> slowestMs{0};
  std::atomic<int> done{0}, failed{0};
  const auto note = [&](Clock::time_point t0) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    double seen = slowestMs.load();
    while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
    }
    done.fetch_add(1);
  };
  for (auto _ : state) {
    std::thread doubles([&] {
      for (int r = 0; r < reads; ++r) {
        std::unique_ptr<double, FreeDeleter> out(static_cast<double*>(std::malloc(sizeof(double) * kSamples * n)));
        unsigned time = 0;
        const auto t0 = Clock::now();
        if (kv_cont_stream_double(&time, out.get(), kSamples, electrodes.data(), n, 0, "raw", 0) != kSamples)
          failed.fetch_add(1);
        note(t0);
      }
    });
    std::thread floats([&] {
      for (int r = 0; r < reads; ++r) {
        std::unique_ptr<float, FreeDeleter> out(static_cast<float*>(std::malloc(sizeof(float) * kSamples * n)));
        unsigned time = 0;
        const auto t0 = Clock::now();
        if (kv_cont_stream(&time, out.get(), kSamples, electrodes.data(), n, 0, "raw", 0) != kSamples)
          failed.fetch_add(1);
        note(t0);
      }
    });
    doubles.join();
    floats.join();
  }
  const double waitMs = static_cast<double>(cache.LongestReceiverLockWaitNs()) / 1e6;
  kv_link_info after{};
  kv_link_status(&after);
  const uint64_t skipped = sim.GetStats().skippedTicks - skippedBefore;
  kv_close();
  sim.Stop();
  state.counters["electrodes"] = n;
  state.counters["reads"] = done.load();
  state.counters["failed_reads"] = failed.load();
  state.counters["slowest_read_ms"] = slowestMs.load();
  state.counters["kernel_drops"] = after.kernelDrops - before.kernelDrops;
  state.counters["gaps"] = after.gaps - before.gaps;
  state.counters["missing"] = after.missing - before.missing;
  state.counters["receiver_wait_max_ms"] = waitMs;
  // Ticks the simulator (this process, starved of CPU) skipped: its missing samples, not the
  // receiver's.
  state.counters["sim_skipped_ticks"] = static_cast<double>(skipped);
}
BENCHMARK(BM_ReadsWhileStreaming)->ArgName("reads_per_thread")->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
