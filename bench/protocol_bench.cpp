// Framing and continuous sample reading of received bytes, against a memcpy of the same
// bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "protocol/KivoDataPackets.h"
#include "protocol/PacketFramer.h"

namespace {

using Clock = std::chrono::steady_clock;

// 800 back-to-back 32-channel int16 packets (76 bytes each), as one receive would hold them.
std::vector<uint8_t> RawStream() {
  // Each packet takes 76 bytes: its 32 int16 samples fill 64, and the other 12 go to the rest of
  // the packet, so the stream is 800 × 76 = 60800 bytes.
  std::vector<uint8_t> s(800 * 76);
  int16_t samples[32];
  for (size_t p = 0; p < 800; ++p) {
    // Values are p*32+c, distinct across the run; the largest, 799*32+31 = 25599, fits in int16.
    for (int c = 0; c < 32; ++c) samples[c] = static_cast<int16_t>(p * 32 + c);
    kivo::WriteContinuousInt16Packet(&s[p * 76], 76, 1, 1, static_cast<uint32_t>(p), samples, 32);
  }
  return s;
}

void BM_FrameAndReadContinuous(benchmark::State& state) {
  const std::vector<uint8_t> stream = RawStream();
  std::vector<uint8_t> floorDst(stream.size());
  std::vector<int16_t> ring(800 * 32);
  // The 60800-byte stream fits within the framer's 64 KiB, so one Append per iteration holds it
  // whole.
  kivo::PacketFramer framer(64 * 1024);
  double workNs = 0;
  double floorNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    framer.Append(stream.data(), stream.size());
    size_t slot = 0;
    framer.Drain([&](const kivo::KivoPacket& p) {
      const kivo::KivoContinuousPacket cont(p);
      // slot restarts at zero each iteration and moves by the count CopyInt16 returns, so 800 full
      // packets exactly fill the ring.
      if (cont.IsSample()) slot += cont.CopyInt16(&ring[slot], 32);
    });
    const auto t1 = Clock::now();
    std::memcpy(floorDst.data(), stream.data(), stream.size());
    // Keeps the memcpy from being dropped or moved past t2.
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(ring.data());
    workNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floorNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 800);
  // Framing time over copy time: for example, 30000 ns against 3000 ns gives 10; it reports 0 if
  // no copy time was measured.
  state.counters["ratio_vs_memcpy"] = floorNs > 0 ? workNs / floorNs : 0;
}
BENCHMARK(BM_FrameAndReadContinuous);

}  // namespace
