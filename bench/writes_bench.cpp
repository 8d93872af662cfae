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
//   BM_Signal512_{Lfp,Raw}_{WriteDelay20,Jitter}: kivomex('signal', 1:512, stream, v), v
//     toggled every run, against an instrument that answers writes 20 ms late (and, in the
//     Jitter forms, lets every echo leave a further 0-40 ms late, out of order). Each enable
//     property is written once. The floor: confirmed round trips of one enable property
//     measured in the same run, taking turns with the command; the goal is a total of at most
//     2 x (the slowest round trip) x ceil(properties written / writes in flight).
//     Counters: "seconds", "properties", "slowest_round_trip_ms", "ratio_vs_floor" (total
//     over slowest x ceil(properties / 32); goal <= 2).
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
  explicit Instrument(benchmark::State& state, std::chrono::milliseconds writeDelay = std::chrono::milliseconds(0),
                      std::chrono::milliseconds jitter = std::chrono::milliseconds(0)) {
    if (const char* why = kivo::bench::WhyNoNamespace()) {
      state.SkipWithError(why);
      return;
    }
    Simulator::Options options;
    options.instrument.writeDelay = writeDelay;
    sim_ = std::make_unique<Simulator>(options);
    sim_->JitterAllEchoes(jitter);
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
  // its echo is filed (a report filed after the write and stamped at or after it). Seconds;
  // negative when no echo came within a second.
  double RoundTrip(bool value) { return RoundTrip(module_, id_, value, std::chrono::seconds(1)); }
  double RoundTrip(unsigned module, unsigned id, bool value, Clock::duration budget) {
    KivoCache& cache = kivo::CurrentSession()->Cache();
    const std::vector<uint8_t> payload = kivo::KivoBool::Build(value);
    const KivoCache::EchoMark mark = cache.MarkForEcho();
    const auto t0 = Clock::now();
    kivo::CurrentSession()->Client().SendKivoProperty(payload.data(), module, id, payload.size());
    // Asleep until the receive thread files something (a spinning wait would take a core
    // from the threads the round trip needs on a busy machine).
    const WaitEnd end = WaitForFiling(cache.Filings(), budget, [&] {
      const auto lock = cache.GetLock();
      return cache.EchoIsFresh(lock, module, id, mark);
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

// The enable properties that kivomex('signal', 1:512, stream, v) writes, each once.
std::vector<std::pair<unsigned, unsigned>> DistinctEnables(const char* stream) {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (unsigned e = 0; e < kElectrodes; ++e) {
    int module = -1, first = -1, count = 0;
    if (kivo::CurrentSession()->Cache().GetSignalEnableProp(static_cast<int>(e), stream, &module, &first, &count) < 0) return {};
    for (int j = 0; j < count; ++j) out.emplace_back(static_cast<unsigned>(module), static_cast<unsigned>(first + j));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void SignalAgainstLateEchoes(benchmark::State& state, const char* streamName, std::chrono::milliseconds jitter) {
  constexpr size_t kInFlight = 32;  // the command's writes awaiting their echo at once
  constexpr size_t kTrips = 24;     // floor round trips after each run
  Instrument instrument(state, std::chrono::milliseconds(20), jitter);
  if (!instrument.ok()) return;
  const auto enables = DistinctEnables(streamName);
  if (enables.empty()) {
    state.SkipWithError("no enables");
    return;
  }
  const auto command = mexhost::Text("signal");
  const auto electrodes = mexhost::Row(Numbers(kElectrodes));
  const auto stream = mexhost::Text(streamName);
  std::vector<double> runs, trips;
  bool value = false;
  for (auto _ : state) {
    const auto on = mexhost::Double(value ? 1 : 0);
    const auto t0 = Clock::now();
    const mexhost::Result r = mexhost::Call(0, command, electrodes, stream, on);
    const double took = Seconds(Clock::now() - t0);
    if (r.raised) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(took);
    runs.push_back(took);
    // Confirmed round trips of the enables just written (the value they hold: a write that
    // changes nothing, echoed all the same), spread over the front ends.
    for (size_t k = 0; k < kTrips; ++k) {
      const auto& [module, id] = enables[(k * 37) % enables.size()];
      const double t = instrument.RoundTrip(module, id, value, std::chrono::seconds(2));
      if (t >= 0) trips.push_back(t);
    }
    value = !value;
  }
  const double slowest = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
  const double rounds = static_cast<double>((enables.size() + kInFlight - 1) / kInFlight);
  const double run = Median(runs);
  state.counters["seconds"] = run;
  state.counters["properties"] = static_cast<double>(enables.size());
  state.counters["slowest_round_trip_ms"] = slowest * 1e3;
  state.counters["median_round_trip_ms"] = Median(trips) * 1e3;
  state.counters["ratio_vs_floor"] = slowest > 0 ? run / (slowest * rounds) : 0;
}

void BM_Signal512_Lfp_WriteDelay20(benchmark::State& state) { SignalAgainstLateEchoes(state, "lfp", std::chrono::milliseconds(0)); }
void BM_Signal512_Raw_WriteDelay20(benchmark::State& state) { SignalAgainstLateEchoes(state, "raw", std::chrono::milliseconds(0)); }
void BM_Signal512_Lfp_Jitter(benchmark::State& state) { SignalAgainstLateEchoes(state, "lfp", std::chrono::milliseconds(40)); }
void BM_Signal512_Raw_Jitter(benchmark::State& state) { SignalAgainstLateEchoes(state, "raw", std::chrono::milliseconds(40)); }

}  // namespace

BENCHMARK(BM_Signal512_Lfp_WriteDelay20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Signal512_Raw_WriteDelay20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Signal512_Lfp_Jitter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Signal512_Raw_Jitter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ConfirmedWrite)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_SignalAll512)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SignalAll512_OneAtATime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
