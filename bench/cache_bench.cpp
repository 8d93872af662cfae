// Intake of the cache, each against a floor measured in the same iterations:
//   BM_CacheIngest_Raw32: 32-channel int16 packets of the 30 kHz "raw" stream of an
//     initialised cache, handed over as the link hands them: the packets of one datagram
//     (18) together through ProcKivoPackets, which takes the lock once for them; items =
//     packets; counter "ratio_vs_memcpy" = ingest time / time of the floor's copies of the
//     same payloads, "ns_per_packet" the ingest time per packet.
//   BM_CacheIngest_Raw32_PerPacket: the same packets one call and one lock each through
//     ProcKivoPacket, with the same counters.
//   BM_IngestFloor_Raw32: the floor alone: a memcpy of each 64-byte payload into a ring of
//     the same size as the stream's (5 seconds of 32 channels); items = packets.
//   BM_CacheIngest_Spike: 120-byte spike segments into a channel's segment ring; items =
//     packets.
// The in-loop figures are medians over blocks of 1008 packets, each block of ingest timed
// next to a block of floor copies: a block that another process interrupted does not move
// them. A thread is started and joined before the first figure: the C library takes a
// cheaper path for a mutex while a process has never started one, and the receiving
// process always has (its network thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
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
constexpr unsigned kDatagramPackets = 18;
constexpr unsigned kDatagramsPerBlock = 56;
constexpr unsigned kPerIteration = kDatagramPackets * kDatagramsPerBlock;  // 1008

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
    std::thread([] {}).join();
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

// One datagram's worth of consecutive packets of the raw stream, as the link cuts them.
struct RawDatagram {
  std::vector<uint8_t> bytes;
  std::vector<kivo::KivoPacket> packets;
  size_t packetBytes;

  explicit RawDatagram(const IngestCache& in) : bytes(kDatagramPackets * in.rawLen), packetBytes(in.rawLen) {
    for (unsigned k = 0; k < kDatagramPackets; ++k) {
      std::memcpy(bytes.data() + k * in.rawLen, in.raw, in.rawLen);
      packets.emplace_back(bytes.data() + k * in.rawLen, in.rawLen);
    }
  }
  void Stamp(uint32_t& now) {
    for (unsigned k = 0; k < kDatagramPackets; ++k) kivo::StoreLE32(bytes.data() + k * packetBytes + 4, ++now);
  }
};

IngestCache& Ingest() {
  static IngestCache* ingest = new IngestCache();  // kept for the whole run
  return *ingest;
}

// The floor: the payload copied into a ring of the stream's size, nothing else. The ring
// starts on a cache line, as the cache's rings do: both copies fill whole lines.
struct FloorRing {
  std::vector<uint8_t> block = std::vector<uint8_t>(kRingBytes + 64, 0);
  uint8_t* ring = block.data() + ((64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64);
  size_t pos = 0;
  void Copy(const uint8_t* payload) {
    std::memcpy(ring + pos, payload, kPayloadBytes);
    pos += kPayloadBytes;
    if (pos == kRingBytes) pos = 0;
  }
};

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Times `ingest` (one block of kPerIteration packets) against the floor's copies of as many
// payloads, block by block, and reports both medians and their ratio.
template <typename Ingest>
void RunAgainstFloor(benchmark::State& state, IngestCache& in, Ingest ingest) {
  if (!in.cache.IsInit()) state.SkipWithError("cache not initialised");
  FloorRing floor;
  std::vector<double> work, base;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ingest();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    for (unsigned i = 0; i < kPerIteration; ++i) floor.Copy(in.raw + kivo::kHeaderBytes);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    work.push_back(Ns(t1 - t0));
    base.push_back(Ns(t2 - t1));
    state.SetIterationTime(Ns(t1 - t0) / 1e9);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration);
  const double workNs = Median(work), floorNs = Median(base);
  state.counters["ratio_vs_memcpy"] = floorNs > 0 ? workNs / floorNs : 0;
  state.counters["ns_per_packet"] = workNs / kPerIteration;
  state.counters["floor_ns_per_packet"] = floorNs / kPerIteration;
}

void BM_CacheIngest_Raw32(benchmark::State& state) {
  IngestCache& in = Ingest();
  RawDatagram datagram(in);
  RunAgainstFloor(state, in, [&] {
    for (unsigned d = 0; d < kDatagramsPerBlock; ++d) {
      datagram.Stamp(in.now);
      in.cache.ProcKivoPackets(datagram.packets.data(), datagram.packets.size());
    }
  });
}

void BM_CacheIngest_Raw32_PerPacket(benchmark::State& state) {
  IngestCache& in = Ingest();
  RunAgainstFloor(state, in, [&] {
    for (unsigned i = 0; i < kPerIteration; ++i) in.IngestRaw();
  });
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
BENCHMARK(BM_CacheIngest_Raw32_PerPacket)->UseManualTime();
BENCHMARK(BM_IngestFloor_Raw32);
BENCHMARK(BM_CacheIngest_Spike);
