// Delay from a datagram's arrival to its packets being handed to the receiver (in the system:
// filed in the cache), for the UDP link as it runs (waiting in poll) against the loop the
// link used to run (the same receive phase, then a yield, never waiting), in one run. Each
// datagram carries its send time; at 2000 datagrams a second the link is mostly idle, which is
// where a waiting thread has to wake up. Counters: median and 99th percentile in
// microseconds for both, the ratio of the 99th percentiles (waiting / spinning), and the CPU
// the process used per second of each measurement. Opens sockets on ports 2046 and 2102, so
// it runs only inside a private network namespace:
//   tests/netns-run build/<dir>/bench/kivo_bench --benchmark_filter=ArrivalTo
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "BenchNamespace.h"
#include "network/IOClient.h"
#include "network/NetworkState.h"
#include "network/ReceivePhase.h"
#include "network/SocketUtil.h"
#include "network/ConfigBuffer.h"
#include "network/UDPOperNetwork.h"
#include "protocol/ByteView.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSamples = 2000;
constexpr auto kInterval = std::chrono::microseconds(500);

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Records, per packet, the time from its send stamp to its delivery.
class DelayReceiver : public kivo::KivoPacketReceiver {
 public:
  DelayReceiver() : delays_(kSamples * 2) {}
  void ProcKivoPacket(const kivo::KivoPacket* p) override { ProcKivoPackets(p, 1); }
  void ProcKivoPackets(const kivo::KivoPacket* p, size_t n) override {
    const int64_t now = NowNs();
    for (size_t i = 0; i < n; ++i) {
      const auto low = p[i].Payload().U32(0), high = p[i].Payload().U32(4);
      const size_t at = count_.load(std::memory_order_relaxed);
      if (!low || !high || at >= delays_.size()) continue;
      const int64_t stamp = static_cast<int64_t>(uint64_t{*high} << 32 | *low);
      delays_[at] = static_cast<double>(now - stamp) / 1e3;
      count_.store(at + 1, std::memory_order_release);
    }
  }
  size_t Count() const { return count_.load(std::memory_order_acquire); }
  std::vector<double> Delays() const { return {delays_.begin(), delays_.begin() + static_cast<long>(Count())}; }

 private:
  std::vector<double> delays_;
  std::atomic<size_t> count_{0};
};

// Sends kSamples stamped one-packet datagrams to 127.0.0.1:port, one every kInterval.
void SendStamped(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t packet[20] = {5};
  auto next = Clock::now();
  for (size_t i = 0; i < kSamples; ++i) {
    next += kInterval;
    std::this_thread::sleep_until(next);
    const uint64_t stamp = static_cast<uint64_t>(NowNs());
    kivo::StoreLE32(packet + 12, static_cast<uint32_t>(stamp));
    kivo::StoreLE32(packet + 16, static_cast<uint32_t>(stamp >> 32));
    ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

struct Figures {
  double median = 0, p99 = 0, cpuPerSecond = 0;
  size_t received = 0;
};

Figures Measure(uint16_t port, const DelayReceiver& receiver) {
  const double cpu0 = ProcessCpu();
  const auto t0 = Clock::now();
  SendStamped(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Figures f;
  f.cpuPerSecond = (ProcessCpu() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> d = receiver.Delays();
  f.received = d.size();
  if (d.empty()) return f;
  std::sort(d.begin(), d.end());
  f.median = d[d.size() / 2];
  f.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
  return f;
}

// The link's thread as it used to run: the receive phase, then a yield, never a wait.
Figures MeasureSpinning() {
  DelayReceiver receiver;
  Network::IOClient client(nullptr, Network::UDPNetwork::kDatagramLimit, Network::UDPNetwork::kInputBytes);
  const int fd = Network::UDPNetwork::OpenSocket(false);
  if (fd < 0) return {};
  Network::SetSocketData(client, fd, 2102, "127.0.0.1");
  if (Network::Bind(client) < 0) return {};
  std::atomic<bool> stop{false};
  Network::ReceiveBatch batch;
  std::thread loop([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      Network::DrainReceived(client, &receiver, batch);
      std::this_thread::yield();
    }
  });
  const Figures f = Measure(2102, receiver);
  stop = true;
  loop.join();
  return f;
}

Figures MeasureWaiting() {
  DelayReceiver receiver;
  Network::ConfigRing ring;
  Network::UDPOperNetwork link(&receiver, "127.0.0.1", ring);
  link.StartUp();
  for (int i = 0; i < 400 && link.RunState() != Network::kLinkRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Figures f = link.RunState() == Network::kLinkRunning ? Measure(Network::UDPNetwork::kRecvPort, receiver) : Figures{};
  link.Shutdown();
  return f;
}

void BM_ArrivalToReceiver(benchmark::State& state) {
  if (const char* why = kivo::bench::WhyNoNamespace()) {
    state.SkipWithError(why);
    return;
  }
  Figures waiting, spinning;
  for (auto _ : state) {
    spinning = MeasureSpinning();
    waiting = MeasureWaiting();
  }
  if (waiting.received == 0 || spinning.received == 0) {
    state.SkipWithError("no datagram arrived");
    return;
  }
  state.counters["wait_median_us"] = waiting.median;
  state.counters["wait_p99_us"] = waiting.p99;
  state.counters["spin_median_us"] = spinning.median;
  state.counters["spin_p99_us"] = spinning.p99;
  state.counters["p99_ratio"] = spinning.p99 > 0 ? waiting.p99 / spinning.p99 : 0;
  state.counters["wait_cpu_per_s"] = waiting.cpuPerSecond;
  state.counters["spin_cpu_per_s"] = spinning.cpuPerSecond;
  state.counters["wait_received"] = static_cast<double>(waiting.received);
  state.counters["spin_received"] = static_cast<double>(spinning.received);
}
BENCHMARK(BM_ArrivalToReceiver)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
