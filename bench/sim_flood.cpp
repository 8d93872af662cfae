// kivo_sim_flood: a load run of kivosim under a flood of configuration requests. Starts
// kivosim with --measure (its per-second data rate against nominal is passed through),
// floods its configuration port with requests for a while, and prints the simulator's
// memory before, at the peak and after the flood. Run it inside a private network
// namespace (tests/netns-run): everything goes to 127.0.0.1.
//
//   tests/netns-run build/default/bench/kivo_sim_flood --sim build/default/sim/kivosim
//
// The figures are for reading, not for asserting: the machine may be shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/KivoProperty.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string sim = "build/default/sim/kivosim";
  double seconds = 14;      // the whole measured run
  double floodStart = 2;    // seconds after start
  double floodSeconds = 6;
  unsigned perMs = 300;     // requests per millisecond
  unsigned perDatagram = 1;
  unsigned module = 0, property = 0xFFFF;
  std::vector<std::string> extra;  // more kivosim options
};

const char kUsage[] =
    "usage: kivo_sim_flood [--sim PATH] [--seconds S] [--flood-start S] [--flood-seconds S]\n"
    "                      [--per-ms N] [--per-datagram N] [--module M] [--property P] [-- KIVOSIM OPTIONS]\n";

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--") {
      for (++i; i < argc; ++i) o.extra.push_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (k == "--sim") o.sim = v;
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--flood-start") o.floodStart = std::atof(v);
    else if (k == "--flood-seconds") o.floodSeconds = std::atof(v);
    else if (k == "--per-ms") o.perMs = static_cast<unsigned>(std::atoi(v));
    else if (k == "--per-datagram") o.perDatagram = static_cast<unsigned>(std::max(1, std::atoi(v)));
    else if (k == "--module") o.module = static_cast<unsigned>(std::atoi(v));
    else if (k == "--property") o.property = static_cast<unsigned>(std::strtoul(v, nullptr, 0));
    else return false;
  }
  return o.seconds > 0 && o.floodStart >= 0 && o.floodSeconds >= 0 && o.perDatagram <= 120;
}

// Resident and peak resident memory of a process in KiB (VmRSS, VmHWM); 0 when unknown.
std::pair<long, long> Memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, hwm = 0;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    else if (key == "VmHWM:") status >> hwm;
  }
  return {rss, hwm};
}

// The id /proc gives a child: inside a process-id namespace of its own (tests/netns-run)
// fork answers the namespace's id while /proc may belong to the outer one.
pid_t ProcPid(pid_t child) {
  char self[32];
  const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return child;
  self[n] = '\0';
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream children(std::string("/proc/") + self + "/task/" + self + "/children");
    long pid = 0;
    if (children >> pid) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The data goes to a socket that is never read: the kernel drops it there, cheaply.
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(2046);
  const int small = 4096;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("kivo_sim_flood: bind 127.0.0.1:2046");
    return 1;
  }

  const std::string measure = std::to_string(o.seconds);
  std::vector<std::string> args = {o.sim, "--dest", "127.0.0.1", "--measure", measure};
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  std::vector<char*> argvSim;
  for (auto& a : args) argvSim.push_back(a.data());
  argvSim.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argvSim[0], argvSim.data());
    std::perror("kivo_sim_flood: exec");
    _exit(127);
  }

  const pid_t procPid = ProcPid(pid);

  // Back-to-back requests, as many per datagram as asked.
  std::vector<uint8_t> datagram(o.perDatagram * kivo::kHeaderBytes);
  for (unsigned k = 0; k < o.perDatagram; ++k)
    kivo::WritePacket(datagram.data() + k * kivo::kHeaderBytes, kivo::kHeaderBytes, 0, 0, 0, 0,
                      kivo::kInstrumentProcessor, static_cast<uint8_t>(o.module), static_cast<uint16_t>(o.property),
                      kivo::ByteView());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sim{};
  sim.sin_family = AF_INET;
  sim.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sim.sin_port = htons(2047);

  const auto start = Clock::now();
  const auto at = [&](double s) { return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  std::this_thread::sleep_until(at(o.floodStart));
  const auto before = Memory(procPid);
  long peak = before.first;
  uint64_t sent = 0, failed = 0;
  const auto floodEnd = at(o.floodStart + o.floodSeconds);
  auto nextMs = Clock::now();
  auto nextSample = nextMs;
  const unsigned datagramsPerMs = std::max(1u, o.perMs / o.perDatagram);
  while (Clock::now() < floodEnd) {
    for (unsigned k = 0; k < datagramsPerMs; ++k) {
      if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sim), sizeof sim) > 0)
        ++sent;
      else
        ++failed;
    }
    if (Clock::now() >= nextSample) {
      peak = std::max(peak, Memory(procPid).first);
      nextSample += std::chrono::milliseconds(100);
    }
    nextMs += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(nextMs);
  }
  const double flooded = std::chrono::duration<double>(Clock::now() - at(o.floodStart)).count();
  // Memory after the flood: a second before the measured run ends.
  std::this_thread::sleep_until(at(std::max(o.floodStart + o.floodSeconds + 1, o.seconds - 1)));
  const auto after = Memory(procPid);
  peak = std::max(peak, after.first);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("flood: %llu datagrams of %u request(s) for module %u property 0x%X in %.1f s "
              "(%.0f requests/ms; %llu sends failed)\n",
              static_cast<unsigned long long>(sent), o.perDatagram, o.module, o.property, flooded,
              static_cast<double>(sent) * o.perDatagram / std::max(flooded, 1e-9) / 1000.0,
              static_cast<unsigned long long>(failed));
  std::printf("kivosim memory: before the flood %.1f MiB, peak %.1f MiB (VmHWM %.1f MiB), after %.1f MiB\n",
              before.first / 1024.0, peak / 1024.0, after.second / 1024.0, after.first / 1024.0);
  close(fd);
  close(sink);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
