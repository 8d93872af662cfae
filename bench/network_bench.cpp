// Speed of the transport pieces, each against a floor measured in the same run:
//  - the packet ring (reserve, fill, publish, drain into a counting sink) against a memcpy of
//    the same bytes; counter "ratio" = ring time / memcpy time;
//  - the UDP link's receive path (datagrams of 18 packets of 76 bytes on loopback) in packets
//    per second, against a bare receive loop over the same datagrams; counter "ratio" = link
//    rate / bare rate. It opens sockets on ports 2046 and 2100, so it runs only inside a
//    private network namespace:
//      tests/netns-run build/<dir>/bench/kivo_bench --benchmark_filter=UDP
//    elsewhere it reports itself skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchNamespace.h"
#include "network/CircularKivoBuffer.h"
#include "network/ConfigBuffer.h"
#include "network/LinkCounters.h"
#include "network/NetworkState.h"
#include "network/OutputClient.h"
#include "network/UDPOperNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
// 18 packets make a 1368-byte datagram, and the bare receiver divides the received bytes by this
// size to count packets.
constexpr size_t kPacketBytes = 76;
constexpr size_t kPacketsPerDatagram = 18;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Packets are laid back to back and filled with 0x5A, except the first byte of each, which is set
// to 76 / 4 = 19, the length in four-byte units.
std::vector<uint8_t> Packets(size_t count) {
  std::vector<uint8_t> bytes(count * kPacketBytes, 0x5A);
  for (size_t i = 0; i < count; ++i) bytes[i * kPacketBytes] = kPacketBytes / 4;
  return bytes;
}

// A sender whose socket only counts what it is given.
class CountingSink : public Network::OutputClient {
 public:
  explicit CountingSink(Network::CircularKivoBuffer* ring) : OutputClient(ring, 1440) {
    // A nonnegative descriptor value. The overriding SendTo below never uses it and only adds up
    // lengths.
    fd = 1 << 20;
    streamKind = 1;
  }
  // Puts fd back to -1 before the OutputClient destructor runs.
  ~CountingSink() override { fd = -1; }
  int64_t SendTo(const void*, size_t length, int) override {
    bytes += length;
    return static_cast<int64_t>(length);
  }
  bool IsUDP() override { return true; }
  uint64_t bytes = 0;
};

// Each iteration pushes 1000 packets through reserve, copy and publish, then drains them through
// the sink. Only that part is the iteration time; the floor copies are summed separately.
void BM_RingVsMemcpy(benchmark::State& state) {
  const size_t packets = 1000;
  const std::vector<uint8_t> source = Packets(packets);
  Network::CircularKivoBuffer ring(Network::kConfigBufferBytes, "bench");
  CountingSink sink(&ring);
  std::vector<uint8_t> floorRing(Network::kConfigBufferBytes);
  size_t floorAt = 0;
  double ringSeconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < packets; ++i) {
      Network::CircularKivoBuffer::Operation op(ring);
      uint8_t* room = op.Reserve(kPacketBytes);
      std::memcpy(room, source.data() + i * kPacketBytes, kPacketBytes);
      op.Publish();
    }
    while (sink.sentPosition != ring.Committed()) sink.Send();
    const auto t1 = Clock::now();
    for (size_t i = 0; i < packets; ++i) {
      // The floor wraps to the start when the next packet would not fit, like a ring of the same
      // size.
      if (floorAt + kPacketBytes > floorRing.size()) floorAt = 0;
      std::memcpy(floorRing.data() + floorAt, source.data() + i * kPacketBytes, kPacketBytes);
      floorAt += kPacketBytes;
    }
    benchmark::DoNotOptimize(floorRing.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ringSeconds += Seconds(t1 - t0);
    floorSeconds += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations() * packets);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(n * kPacketBytes));
  state.counters["ring_ns_per_packet"] = ringSeconds / n * 1e9;
  state.counters["memcpy_ns_per_packet"] = floorSeconds / n * 1e9;
  state.counters["ratio"] = floorSeconds > 0 ? ringSeconds / floorSeconds : 0;
  // Each iteration commits 1000 × 76 = 76000 bytes. If the sink counted a different total, the
  // timing is reported as an error.
  if (sink.bytes != static_cast<uint64_t>(n) * kPacketBytes) state.SkipWithError("the sink missed bytes");
}
BENCHMARK(BM_RingVsMemcpy)->UseManualTime()->MinTime(0.5);

class Sender {
 public:
  explicit Sender(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), datagram_(Packets(kPacketsPerDatagram)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { ::close(fd_); }
  // Sends `count` datagrams, never more than `window` ahead of what the receiver counted.
  void Send(size_t count, const std::atomic<uint64_t>& receivedPackets, uint64_t base) {
    // The sender stays at most 64 datagrams ahead: at i = 100 it waits until the receiver has
    // counted at least (100 − 64) × 18 = 648 packets since base.
    const size_t window = 64;
    for (size_t i = 0; i < count; ++i) {
      // The test i > window keeps the unsigned subtraction from wrapping, and subtracting base
      // counts only this run's packets.
      while ((i > window) && (i - window) * kPacketsPerDatagram > receivedPackets.load(std::memory_order_relaxed) - base) {
        std::this_thread::yield();
      }
      ::sendto(fd_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
  }

 private:
  int fd_;
  sockaddr_in to_{};
  std::vector<uint8_t> datagram_;
};

// Waits until `target` packets arrived or no progress for 200 ms (kernel drops).
void AwaitPackets(const std::atomic<uint64_t>& received, uint64_t target) {
  uint64_t last = received.load();
  auto lastChange = Clock::now();
  // Polls with yields rather than sleeping, so the return follows the last packet closely.
  while (received.load() < target) {
    const uint64_t now = received.load();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > std::chrono::milliseconds(200)) {
      return;
    }
    std::this_thread::yield();
  }
}

class CountingReceiver : public kivo::KivoPacketReceiver {
 public:
  void ProcKivoPacket(const kivo::KivoPacket* p) override { ProcKivoPackets(p, 1); }
  void ProcKivoPackets(const kivo::KivoPacket* p, size_t n) override {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += p[i].ByteLength();
    benchmark::DoNotOptimize(bytes);
    // Only the count is shared. The byte sum is kept from being optimised away, so each packet's
    // length is still read.
    packets.fetch_add(n, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> packets{0};
};

// Bare floor: one thread receiving the same datagrams and counting their packets.
double BareReceiveRate(size_t datagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for a receive buffer of 0x80000 bytes (512 KiB).
  int size = 0x80000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // A 200 ms receive timeout lets the receiving thread leave its loop when datagrams were dropped
  // and the target never arrives.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2100);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns 0 if port 2100 cannot be bound, and the caller then reports a ratio of 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::atomic<uint64_t> received{0};
  std::thread rx([&] {
    uint8_t buf[65536];
    while (received.load() < datagrams * kPacketsPerDatagram) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Each datagram is counted as its bytes / 76, so 1368 / 76 = 18 packets.
      received.fetch_add(static_cast<uint64_t>(n) / kPacketBytes, std::memory_order_relaxed);
    }
  });
  Sender sender(2100);
  const auto t0 = Clock::now();
  sender.Send(datagrams, received, 0);
  AwaitPackets(received, datagrams * kPacketsPerDatagram);
  // The rate runs from the first send to the return of AwaitPackets, which includes the 200 ms
  // wait when packets went missing.
  const double rate = static_cast<double>(received.load()) / Seconds(Clock::now() - t0);
  rx.join();
  ::close(fd);
  return rate;
}

void BM_UDPReceivePath(benchmark::State& state) {
  if (const char* why = kivo::bench::WhyNoNamespace()) {
    state.SkipWithError(why);
    return;
  }
  CountingReceiver receiver;
  Network::ConfigRing ring;
  Network::UDPOperNetwork link(&receiver, "127.0.0.1", ring);
  link.StartUp();
  // Waits up to 200 × 5 ms = 1 s for the link to report running.
  for (int i = 0; i < 200 && link.RunState() != Network::kLinkRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (link.RunState() != Network::kLinkRunning) {
    link.Shutdown();
    state.SkipWithError("the UDP link did not start");
    return;
  }
  const size_t datagrams = 2000;
  // The counters are read before the loop and again after Shutdown, and only the difference in
  // kernelDrops is reported.
  const Network::LinkCounters before = link.Counters();
  uint64_t packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Each iteration uses a new sending socket, and base lets it count only its own 2000 × 18 =
    // 36000 packets.
    Sender sender(Network::UDPNetwork::kRecvPort);
    const uint64_t base = receiver.packets.load();
    const auto t0 = Clock::now();
    sender.Send(datagrams, receiver.packets, base);
    AwaitPackets(receiver.packets, base + datagrams * kPacketsPerDatagram);
    const double s = Seconds(Clock::now() - t0);
    // Adds what actually arrived, which is fewer than 36000 if AwaitPackets gave up, so the rate
    // is packets counted over time spent.
    packets += receiver.packets.load() - base;
    seconds += s;
    state.SetIterationTime(s);
  }
  link.Shutdown();
  const Network::LinkCounters after = link.Counters();
  const double rate = static_cast<double>(packets) / seconds;
  // The floor is measured after the link has shut down, over 8000 datagrams on its own socket, so
  // the two never run at once.
  const double floor = BareReceiveRate(datagrams * 4);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets_per_s"] = rate;
  state.counters["bare_recv_packets_per_s"] = floor;
  state.counters["ratio"] = floor > 0 ? rate / floor : 0;
  state.counters["kernel_drops"] = static_cast<double>(after.kernelDrops - before.kernelDrops);
}
// Twenty fixed iterations of 2000 datagrams each; the manual time of each is its send-and-await
// time.
BENCHMARK(BM_UDPReceivePath)->UseManualTime()->Iterations(20);

}  // namespace
