// Intake of the cache, each against a floor measured in the same iterations:
//   BM_CacheIngest_Raw32: 32-channel int16 packets of the 30 kHz "raw" stream of an
//     initialised cache through ProcKivoPacket; items = packets; counter "ratio_vs_memcpy" =
//     ingest time / time of the floor's copies of the same payloads.
//   BM_IngestFloor_Raw32: the floor alone: a memcpy of each 64-byte payload into a ring of
//     the same size as the stream's (5 seconds of 32 channels); items = packets.
//   BM_CacheIngest_Raw32_Batch18: the same packets handed over 18 at a time (one datagram's
//     worth) through ProcKivoPackets, which takes the lock once per batch.
//   BM_CacheIngest_Spike: 120-byte spike segments into a channel's segment ring; items =
//     packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "sim/InstrumentModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::sim::InstrumentModel;

constexpr unsigned kChannels = 32;
constexpr size_t kPayloadBytes = kChannels * sizeof(int16_t);
constexpr size_t kRingBytes = size_t{150000} * kPayloadBytes;
constexpr unsigned kPerIteration = 1024;
constexpr unsigned kDatagramPackets = 18;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// An initialised cache of a one-front-end instrument and a raw packet of its front end.
struct IngestCache {
  InstrumentModel model{[] {
    InstrumentModel::Options o;
    o.frontEnds = 1;
    o.stimFrontEnds = 1;
    return o;
  }()};
  KivoCache cache;
  uint8_t raw[kivo::kMaxPacketBytes];
  size_t rawLen = 0;
  uint8_t spk[kivo::KivoSegmentDataPacketFixed::kBytes];
  uint32_t now = 1;
  uint16_t sequence = 0;

  IngestCache() {
    for (const auto& p : model.ConfigPackets(1)) {
      const kivo::KivoPacket packet(p.data(), p.size());
      cache.ProcKivoPacket(&packet);
    }
    int16_t values[kChannels];
    for (unsigned c = 0; c < kChannels; ++c) values[c] = static_cast<int16_t>(c * 100);
    rawLen = kivo::WriteContinuousInt16Packet(raw, sizeof raw, 1, model.FindStream(1, "raw")->number, now,
                                              values, kChannels);
    int16_t wave[52] = {};
    const auto rec = kivo::KivoSegmentDataPacketFixed::Build(
        2, static_cast<uint8_t>(model.FindStream(2, "spk")->number), now, 0, 1, wave);
    std::memcpy(spk, rec.bytes, sizeof spk);
  }

  void IngestRaw() {
    kivo::StoreLE32(raw + 4, ++now);
    const kivo::KivoPacket packet(raw, rawLen);
    cache.ProcKivoPacket(&packet);
  }
};

IngestCache& Ingest() {
  static IngestCache* ingest = new IngestCache();  // kept for the whole run
  return *ingest;
}

// The floor: the payload copied into a ring of the stream's size, nothing else.
struct FloorRing {
  std::vector<uint8_t> ring = std::vector<uint8_t>(kRingBytes, 0);
  size_t pos = 0;
  void Copy(const uint8_t* payload) {
    std::memcpy(ring.data() + pos, payload, kPayloadBytes);
    pos += kPayloadBytes;
    if (pos == kRingBytes) pos = 0;
  }
};

void BM_CacheIngest_Raw32(benchmark::State& state) {
  IngestCache& in = Ingest();
  if (!in.cache.IsInit()) state.SkipWithError("cache not initialised");
  FloorRing floor;
  double workNs = 0, floorNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < kPerIteration; ++i) in.IngestRaw();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    for (unsigned i = 0; i < kPerIteration; ++i) floor.Copy(in.raw + kivo::kHeaderBytes);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    workNs += Ns(t1 - t0);
    floorNs += Ns(t2 - t1);
    state.SetIterationTime(Ns(t1 - t0) / 1e9);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration);
  state.counters["ratio_vs_memcpy"] = floorNs > 0 ? workNs / floorNs : 0;
  state.counters["ns_per_packet"] = workNs / (static_cast<double>(state.iterations()) * kPerIteration);
}

void BM_IngestFloor_Raw32(benchmark::State& state) {
  IngestCache& in = Ingest();
  FloorRing floor;
  for (auto _ : state) {
    for (unsigned i = 0; i < kPerIteration; ++i) floor.Copy(in.raw + kivo::kHeaderBytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration);
}

void BM_CacheIngest_Raw32_Batch18(benchmark::State& state) {
  IngestCache& in = Ingest();
  // One datagram's worth of consecutive packets of the stream.
  std::vector<uint8_t> bytes(kDatagramPackets * in.rawLen);
  std::vector<kivo::KivoPacket> packets;
  for (unsigned k = 0; k < kDatagramPackets; ++k) {
    std::memcpy(bytes.data() + k * in.rawLen, in.raw, in.rawLen);
    packets.emplace_back(bytes.data() + k * in.rawLen, in.rawLen);
  }
  for (auto _ : state) {
    for (unsigned k = 0; k < kDatagramPackets; ++k) kivo::StoreLE32(bytes.data() + k * in.rawLen + 4, ++in.now);
    in.cache.ProcKivoPackets(packets.data(), packets.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDatagramPackets);
}

void BM_CacheIngest_Spike(benchmark::State& state) {
  IngestCache& in = Ingest();
  for (auto _ : state) {
    for (unsigned i = 0; i < kPerIteration; ++i) {
      kivo::StoreLE32(in.spk + 4, ++in.now);
      kivo::StoreLE16(in.spk + 10, ++in.sequence);
      const kivo::KivoPacket packet(in.spk, sizeof in.spk);
      in.cache.ProcKivoPacket(&packet);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration);
}

}  // namespace

BENCHMARK(BM_CacheIngest_Raw32)->UseManualTime();
BENCHMARK(BM_IngestFloor_Raw32);
BENCHMARK(BM_CacheIngest_Raw32_Batch18);
BENCHMARK(BM_CacheIngest_Spike);
