// How soon a sample that reached the machine is readable: the time from a datagram's kernel
// receive stamp to the moment a reader thread sees its newest raw sample in the cache, with
// the simulated instrument (in this process, at its real rate) and the system's UDP link as
// they ship. The stamps come from a packet socket on loopback (SO_TIMESTAMPNS on the copy the
// kernel receives), read by a thread of their own; the reader thread, raised as the network
// thread raises itself, only polls the cache's raw rings every 20 us, as a closed-loop program
// would poll for its newest window, so the figures include up to one poll step. Each ring's
// newest time is noted with the moment the reader first saw it, and each captured datagram is
// dated by that moment. Cases: 1 and 16 front ends, alone and with one core kept busy by
// another process at nice 0. Counters: p50_us, p90_us, p99_us, max_us of every (datagram,
// front end) pair measured over 5 s, and the pairs. Opens sockets on the lab ports, so it runs
// only inside a private network namespace:
//   tests/netns-run build/<dir>/bench/kivo_bench --benchmark_filter=SampleReadable
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchNamespace.h"
#include "cache/KivoCache.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "platform/Thread.h"
#include "protocol/Framing.h"
#include "sim/Simulator.h"

namespace {

namespace Oper = Network::OperNetwork;

int64_t RealNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A child process that keeps one core busy until it is killed.
pid_t StartBusy() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  return pid;
}

// Copies of the datagrams the loopback interface receives, with the kernel's stamp.
class Capture {
 public:
  Capture() {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // The next UDP datagram received for `port`: its payload and kernel stamp (ns, realtime).
  bool Next(uint16_t port, std::vector<uint8_t>* payload, int64_t* stampNs) {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_ll from{};
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n <= 0) return false;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // loopback shows each one twice
      if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP) continue;
      const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < ihl + 8) continue;
      const uint16_t dst = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
      if (dst != port) continue;
      *stampNs = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          *stampNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
      }
      if (*stampNs == 0) continue;
      payload->assign(buf + ihl + 8, buf + n);
      return true;
    }
  }

 private:
  int fd_ = -1;
};

struct Watched {
  unsigned module = 0;
  unsigned stream = 0;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_SampleReadable(benchmark::State& state) {
  if (const char* why = kivo::bench::WhyNoNamespace()) {
    state.SkipWithError(why);
    return;
  }
  const int frontEnds = static_cast<int>(state.range(0));
  const bool busyCore = state.range(1) != 0;
  kivo::sim::Simulator::Options options;
  options.instrument.model.frontEnds = frontEnds;
  kivo::sim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (!Oper::StartUDPOper("") || !Oper::InitKivoCache()) {
    Oper::NetworkShutdown();
    state.SkipWithError("no handshake");
    return;
  }
  KivoCache& cache = kivo::CurrentSession()->Cache();
  std::map<unsigned, Watched> watched;  // by module
  {
    std::vector<unsigned> electrodes(20000);
    electrodes.resize(cache.GetElecList(electrodes.data(), static_cast<unsigned>(electrodes.size()), ""));
    std::set<unsigned> modules;
    for (unsigned e : electrodes)
      if (e < KivoCache::kFirstAnalogElectrode && cache.GetHWModule(e) >= 0)
        modules.insert(static_cast<unsigned>(cache.GetHWModule(e)));
    auto lock = cache.GetLock();
    for (unsigned m : modules) {
      const ModuleData* md = cache.GetModuleDataLocked(lock, m);
      const int s = md ? md->GetStreamId("raw") : -1;
      if (s > 0 && md->GetContDataBuffer(static_cast<unsigned>(s)) != nullptr)
        watched[m] = Watched{m, static_cast<unsigned>(s)};
    }
  }
  Capture capture;
  if (!capture.Ok() || watched.empty()) {
    Oper::NetworkShutdown();
    state.SkipWithError(capture.Ok() ? "no raw stream" : "no packet socket");
    return;
  }
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // The reader is raised as the network thread raises itself (a closed-loop program's reader
  // would be): the figures are then the system's, not the reader's place in the queue.
  const char* network = kivo::CurrentSession()->Link()->Scheduling();
  const char* reader = Platform::ReceiveSchedulingText(Platform::RaiseReceiveThread());
  state.SetLabel(std::string("network thread ") + network + ", reader " + reader);
  const pid_t busy = busyCore ? StartBusy() : -1;
  std::vector<double> delays;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the busy process settles in
    {
      std::vector<uint8_t> payload;
      int64_t drained = 0;
      while (capture.Next(2046, &payload, &drained)) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto warm = start + std::chrono::milliseconds(300);
    const auto end = start + std::chrono::seconds(5);
    // The captured copies are read by a thread of their own at the ordinary priority, so
    // that the reader below does nothing but look at the cache, as a closed-loop reader
    // would; a copy read late keeps its kernel stamp. Each datagram gives, per watched
    // front end, the newest raw time it carried.
    struct Stamped {
      unsigned module;
      uint32_t time;
      int64_t stamp;
    };
    std::vector<Stamped> stamped;
    stamped.reserve(size_t{4} << 20);
    std::atomic<bool> stop{false};
    std::thread copies([&] {
      std::vector<uint8_t> payload;
      while (!stop.load(std::memory_order_relaxed)) {
        int64_t stamp = 0;
        if (!capture.Next(2046, &payload, &stamp)) {
          timespec pause{0, 1000000};
          ::nanosleep(&pause, nullptr);
          continue;
        }
        if (std::chrono::steady_clock::now() < warm) continue;
        uint32_t newest[256];
        bool has[256] = {};
        for (size_t at = 0; at < payload.size();) {
          const kivo::Frame f = kivo::FrontFrame(payload.data() + at, payload.size() - at);
          if (f.kind != kivo::Frame::Kind::Packet) break;
          const uint8_t* h = payload.data() + at;
          const auto it = watched.find(h[2]);
          if (h[1] == 1 && h[8] == 1 && it != watched.end() && h[3] == it->second.stream) {
            newest[h[2]] = kivo::LoadLE32(h + 4);
            has[h[2]] = true;
          }
          at += f.length;
        }
        for (const auto& [m, w] : watched)
          if (has[m] && stamped.size() < stamped.capacity()) stamped.push_back({m, newest[m], stamp});
      }
    });
    // The reader: every 20 us, each ring's newest time, kept with the moment it was first
    // seen.
    std::map<unsigned, std::vector<std::pair<uint32_t, int64_t>>> seen;
    for (const auto& [m, w] : watched) seen[m].reserve(size_t{1} << 19);
    for (;;) {
      if (std::chrono::steady_clock::now() >= end) break;
      uint32_t last[256] = {};
      {
        auto lock = cache.GetLock();
        for (const auto& [m, w] : watched) {
          const ModuleData* md = cache.GetModuleDataLocked(lock, m);
          const ContDataBuffer<short>* ring = md ? md->GetContDataBuffer(w.stream) : nullptr;
          last[m] = ring ? ring->GetLastTime() : 0;
        }
      }
      const int64_t now = RealNs();
      for (auto& [m, v] : seen)
        if ((v.empty() || v.back().first != last[m]) && v.size() < v.capacity()) v.emplace_back(last[m], now);
      timespec step{0, 20000};
      ::nanosleep(&step, nullptr);
    }
    stop.store(true);
    copies.join();
    // Each datagram's sample dated by the first look that found it (a ring's times only grow).
    for (const Stamped& d : stamped) {
      const auto& v = seen[d.module];
      const auto at = std::partition_point(v.begin(), v.end(), [t = d.time](const auto& x) {
        return static_cast<int32_t>(x.first - t) < 0;
      });
      if (at == v.end()) continue;  // not seen before the end
      delays.push_back(static_cast<double>(std::max<int64_t>(at->second - d.stamp, 0)) / 1e3);
    }
  }
  if (busy > 0) {
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
  }
  const auto link = cache.GetStreamLosses();
  {
    // Back to an ordinary thread for whatever runs next on it.
    sched_param normal{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    ::setpriority(PRIO_PROCESS, 0, 0);
  }
  Oper::NetworkShutdown();
  sim.Stop();
  if (delays.empty()) {
    state.SkipWithError("no sample seen");
    return;
  }
  state.counters["pairs"] = static_cast<double>(delays.size());
  state.counters["p50_us"] = Percentile(delays, 0.50);
  state.counters["p90_us"] = Percentile(delays, 0.90);
  state.counters["p99_us"] = Percentile(delays, 0.99);
  state.counters["max_us"] = *std::max_element(delays.begin(), delays.end());
  state.counters["gaps"] = static_cast<double>(link.gaps);
}
BENCHMARK(BM_SampleReadable)
    ->ArgNames({"front_ends", "busy_core"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
