// What kivostat --watch adds to the network thread, against the work it watches:
//   BM_StreamMeter_Raw32_Batch18: batches of 18 raw 32-channel packets (one datagram's worth)
//     through the stream meter and, in the same iterations, through the ingest of an
//     initialised cache (the floor); items = packets; counter "ratio_vs_cache_ingest" =
//     meter time / cache ingest time of the same batches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "cache/KivoCache.h"
#include "connection/StreamMeter.h"
#include "protocol/ByteView.h"
#include "protocol/KivoDataPackets.h"
#include "sim/InstrumentModel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kChannels = 32;
constexpr unsigned kDatagramPackets = 18;
// Each iteration runs 64 batches, so 64 × 18 = 1152 packets, and each batch is timed on its own.
constexpr unsigned kBatchesPerIteration = 64;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// The meter and the cache ingest are timed batch by batch and summed, so the ratio compares the
// totals over the same packets rather than medians.
void BM_StreamMeter_Raw32_Batch18(benchmark::State& state) {
  kivo::sim::InstrumentModel::Options options;
  options.frontEnds = 1;
  options.stimFrontEnds = 1;
  const kivo::sim::InstrumentModel model(options);
  KivoCache cache;
  for (const auto& p : model.ConfigPackets(1)) {
    const kivo::KivoPacket packet(p.data(), p.size());
    cache.ProcKivoPacket(&packet);
  }
  // The cache ingest is the floor the meter is measured against, so a cache left uninitialised by
  // the configuration packets marks the run as an error.
  if (!cache.IsInit()) state.SkipWithError("cache not initialised");
  const uint8_t stream = model.FindStream(1, "raw")->number;
  int16_t values[kChannels] = {};
  uint8_t raw[kivo::kMaxPacketBytes];
  const size_t rawLen = kivo::WriteContinuousInt16Packet(raw, sizeof raw, 1, stream, 1, values, kChannels);
  // Eighteen copies of one packet laid end to end at rawLen spacing, as one datagram carries them.
  std::vector<uint8_t> bytes(kDatagramPackets * rawLen);
  std::vector<kivo::KivoPacket> packets;
  for (unsigned k = 0; k < kDatagramPackets; ++k) {
    std::memcpy(bytes.data() + k * rawLen, raw, rawLen);
    packets.emplace_back(bytes.data() + k * rawLen, rawLen);
  }
  StreamMeter meter;
  // The meter watches module 1's raw stream, the one every packet here belongs to. It is started
  // before the loop and stopped after it, and the counts Stop returns are checked below.
  meter.SetPeriod(1, stream, 1);
  meter.Start();
  uint32_t now = 1;
  double meterNs = 0, cacheNs = 0;
  for (auto _ : state) {
    for (unsigned b = 0; b < kBatchesPerIteration; ++b) {
      // Each batch gets the next 18 timestamps at byte offset 4, so consecutive batches continue
      // one another without a break.
      for (unsigned k = 0; k < kDatagramPackets; ++k) kivo::StoreLE32(bytes.data() + k * rawLen + 4, ++now);
      const auto t0 = Clock::now();
      meter.ProcKivoPackets(packets.data(), packets.size());
      const auto t1 = Clock::now();
      // The cache takes the same batch right after the meter, and its time is the floor.
      cache.ProcKivoPackets(packets.data(), packets.size());
      const auto t2 = Clock::now();
      meterNs += Ns(t1 - t0);
      cacheNs += Ns(t2 - t1);
    }
    benchmark::ClobberMemory();
  }
  const auto counts = meter.Stop();
  // The timestamps run without a break, so exactly one metered stream with zero gaps is expected;
  // anything else marks the run as an error.
  if (counts.size() != 1 || counts[0].counts.gaps != 0) state.SkipWithError("the meter miscounted");
  // For example, 10 iterations × 64 × 18 = 11520 packets, kept in double for the per-packet
  // counters.
  const double packetsDone = static_cast<double>(state.iterations()) * kBatchesPerIteration * kDatagramPackets;
  state.SetItemsProcessed(static_cast<int64_t>(packetsDone));
  state.counters["ratio_vs_cache_ingest"] = cacheNs > 0 ? meterNs / cacheNs : 0;
  state.counters["meter_ns_per_packet"] = meterNs / packetsDone;
  state.counters["ingest_ns_per_packet"] = cacheNs / packetsDone;
}
BENCHMARK(BM_StreamMeter_Raw32_Batch18);

}  // namespace
