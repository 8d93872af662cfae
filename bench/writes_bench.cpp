// Confirmed writes through the plug-in (the test host) against the simulated full instrument
// (16 front ends, data streaming at its real rate) on loopback, inside a private network
// namespace (tests/netns-run; elsewhere they skip). Each is set against the floor of one
// request-and-echo round trip measured in the same run, taking turns with it: a property
// write queued for the link, and a wait on the cache's filing signal until the instrument's
// echo is filed (no plug-in, no command, no confirmation logic).
//   BM_ConfirmedWrite: kivomex('signal', 'digin', 1), one confirmed write of a Bool (the
//     value it holds: the write and the floor's start and stop no stream).
//     Counter "ratio_vs_round_trip": its median time over the floor's median (goal <= 3).
//   BM_SignalAll512: kivomex('signal', 1:512, 'raw', 1), every enable property of the raw
//     stream of every electrode (16 front ends x 32 electrodes x 32 properties) written and
//     confirmed with the window of writes in flight. Counters: "seconds", "writes",
//     "ratio_vs_1024_round_trips" (goal: under a second), "round_trips_per_write".
//   BM_SignalAll512_OneAtATime: the same writes, each confirmed before the next is sent
//     (what the command did before it kept writes in flight), for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "BenchNamespace.h"
#include "MexTestHost.h"
#include "cache/FilingSignal.h"
#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "protocol/KivoScalars.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::sim::Simulator;
namespace Oper = Network::OperNetwork;

constexpr unsigned kElectrodes = 512;
constexpr size_t kFloorSamples = 64;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The simulator and the plug-in's connection to it, for one benchmark.
class Instrument {
 public:
  explicit Instrument(benchmark::State& state) {
    if (const char* why = kivo::bench::WhyNoNamespace()) {
      state.SkipWithError(why);
      return;
    }
    sim_ = std::make_unique<Simulator>(Simulator::Options());
    std::string error;
    if (!sim_->Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const mexhost::Result r = mexhost::CallTexts(1, {"time"});
    if (r.raised || !kivo::CurrentSession()) {
      state.SkipWithError(("no connection: " + r.error).c_str());
      return;
    }
    int module = 0, id = 0;
    if (kivo::CurrentSession()->Cache().GetDigIOSignalProp(&module, &id) < 0) {
      state.SkipWithError("no digital input enable");
      return;
    }
    module_ = static_cast<unsigned>(module);
    id_ = static_cast<unsigned>(id);
    ok_ = true;
  }
  ~Instrument() {
    mexhost::Unload();
    Oper::NetworkShutdown();
    if (sim_) sim_->Stop();
  }
  bool ok() const { return ok_; }

  // One round trip: the digital input enable written for the link, the cache polled until
  // the echo is filed. Seconds; negative when no echo came within a second.
  double RoundTrip(bool value) {
    KivoCache& cache = kivo::CurrentSession()->Cache();
    const std::vector<uint8_t> payload = kivo::KivoBool::Build(value);
    cache.ClearKivoProperty(module_, id_);
    const auto t0 = Clock::now();
    kivo::CurrentSession()->Client().SendKivoProperty(payload.data(), module_, id_, payload.size());
    // Asleep until the receive thread files something (a spinning wait would take a core
    // from the threads the round trip needs on a busy machine).
    const WaitEnd end = WaitForFiling(cache.Filings(), std::chrono::seconds(1), [&] {
      const CachedProperty p = cache.CopyKivoProperty(module_, id_);
      return p.size() > 1 && p.data()[1] != 0;
    });
    return end == WaitEnd::Done ? Seconds(Clock::now() - t0) : -1;
  }

  // `n` more round trips for the floor.
  void AddRoundTrips(size_t n, std::vector<double>* trips) {
    for (size_t i = 0; i < n; ++i) {
      const double t = RoundTrip(true);
      if (t >= 0) trips->push_back(t);
    }
  }

 private:
  std::unique_ptr<Simulator> sim_;
  unsigned module_ = 0, id_ = 0;
  bool ok_ = false;
};

std::vector<double> Numbers(unsigned n) {
  std::vector<double> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

void BM_ConfirmedWrite(benchmark::State& state) {
  Instrument instrument(state);
  if (!instrument.ok()) return;
  const auto command = mexhost::Text("signal");
  const auto digin = mexhost::Text("digin");
  const auto on = mexhost::Double(1);
  std::vector<double> writes, floors;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const mexhost::Result r = mexhost::Call(0, command, digin, on);
    const double took = Seconds(Clock::now() - t0);
    if (r.raised) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(took);
    writes.push_back(took);
    const double floor = instrument.RoundTrip(true);
    if (floor >= 0) floors.push_back(floor);
  }
  const double floor = Median(floors);
  state.counters["round_trip_us"] = floor * 1e6;
  state.counters["write_us"] = Median(writes) * 1e6;
  state.counters["ratio_vs_round_trip"] = floor > 0 ? Median(writes) / floor : 0;
}

// The enable properties of electrodes 1..512's raw stream, in the command's order.
std::vector<std::pair<unsigned, unsigned>> RawEnables() {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (unsigned e = 0; e < kElectrodes; ++e) {
    int module = -1, first = -1, count = 0;
    if (kivo::CurrentSession()->Cache().GetSignalEnableProp(static_cast<int>(e), "raw", &module, &first, &count) < 0) return {};
    for (int j = 0; j < count; ++j) out.emplace_back(static_cast<unsigned>(module), static_cast<unsigned>(first + j));
  }
  return out;
}

void SignalCounters(benchmark::State& state, const std::vector<double>& runs, double floor, size_t writes) {
  const double run = Median(runs);
  state.counters["seconds"] = run;
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["round_trip_us"] = floor * 1e6;
  state.counters["ratio_vs_1024_round_trips"] = floor > 0 ? run / (1024 * floor) : 0;
  state.counters["round_trips_per_write"] = floor > 0 && writes > 0 ? run / floor / static_cast<double>(writes) : 0;
}

void BM_SignalAll512(benchmark::State& state) {
  Instrument instrument(state);
  if (!instrument.ok()) return;
  const size_t writes = RawEnables().size();
  const auto command = mexhost::Text("signal");
  const auto electrodes = mexhost::Row(Numbers(kElectrodes));
  const auto stream = mexhost::Text("raw");
  const auto on = mexhost::Double(1);
  std::vector<double> runs, trips;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const mexhost::Result r = mexhost::Call(0, command, electrodes, stream, on);
    const double took = Seconds(Clock::now() - t0);
    if (r.raised) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(took);
    runs.push_back(took);
    instrument.AddRoundTrips(kFloorSamples, &trips);
  }
  SignalCounters(state, runs, Median(trips), writes);
}

void BM_SignalAll512_OneAtATime(benchmark::State& state) {
  Instrument instrument(state);
  if (!instrument.ok()) return;
  const auto enables = RawEnables();
  if (enables.empty()) {
    state.SkipWithError("no raw enables");
    return;
  }
  std::vector<double> runs, trips;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& [module, id] : enables) {
      if (!KivoSendAndRecv().SendBool(module, id, true)) {
        state.SkipWithError("a write was not confirmed");
        return;
      }
    }
    const double took = Seconds(Clock::now() - t0);
    state.SetIterationTime(took);
    runs.push_back(took);
    instrument.AddRoundTrips(kFloorSamples, &trips);
  }
  SignalCounters(state, runs, Median(trips), enables.size());
}

}  // namespace

BENCHMARK(BM_ConfirmedWrite)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_SignalAll512)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SignalAll512_OneAtATime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
