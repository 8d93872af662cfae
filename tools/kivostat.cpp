// kivostat: connects to the instrument like every other program of the system (UDP, the
// instrument network's broadcast address unless --addr says otherwise; or TCP through the
// packet server with --tcp), waits for the start-up handshake and shows what the instrument
// publishes; --watch also measures how well every data stream arrives. Needs no MATLAB.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <algorithm>

#include "InstrumentReport.h"
#include "UdpPortUsers.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/LinkHealth.h"
#include "connection/OperNetwork.h"
#include "connection/StreamMeter.h"
#include "network/LinkCounters.h"
#include "network/UDPNetwork.h"

#include "platform/Sockets.h"  // inet_pton

#include "protocol/KivoRecordingTrialDescriptor.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string address;  // empty: the default broadcast address (UDP) or packet servers (TCP)
  double watchSeconds = 0;
  bool json = false;
  bool tcp = false;
  std::vector<std::string> operators;  // dotted addresses given with --operator
};

const char kUsage[] =
    "usage: kivostat [--tcp] [--addr A] [--operator ADDR]... [--watch S] [--json] [--help]\n"
    "Connects to the Tavu instrument over UDP (configuration packets to port 2047 of the\n"
    "instrument network's broadcast address 192.168.42.255, everything received on local\n"
    "port 2046), waits for the start-up handshake and prints the instrument: processor model,\n"
    "serial and executive version, the module table, the electrodes and the known operators\n"
    "with their recording status.\n"
    "  --tcp      connect over TCP through the packet server instead (192.168.42.1, else\n"
    "             192.168.43.1; configuration port 2047, data port 2046)\n"
    "  --addr A   UDP: send configuration packets to address A instead of the broadcast\n"
    "             address; TCP: the packet server at A, and operators on A's network (its\n"
    "             first three octets followed by the operator's number)\n"
    "  --operator ADDR  add the Lorvel operator at ADDR (its number is the last octet), as\n"
    "             MATLAB's 'addoper' does: over TCP a connection of its own; over UDP a\n"
    "             request for its trial descriptor. Repeatable.\n"
    "  --watch S  also measure every data stream for S seconds: packets per second against\n"
    "             its nominal rate, sequence gaps, missing continuous samples, and the\n"
    "             datagrams the kernel dropped (where the platform reports them), the CPU\n"
    "             time of the network thread and of the whole process, and that per\n"
    "             million channel-samples received; clock resets, packets dropped for\n"
    "             time stamps far from the instrument clock, streams that stopped, and\n"
    "             configuration changes (modules, streams, sample periods, status)\n"
    "  --json     print the same as one JSON object\n"
    "  --help     print this text\n"
    "Exit status 0 when the instrument's configuration is complete in the cache; otherwise 1\n"
    "with the status text on standard error (2 for a usage error; 3 when the configuration\n"
    "changed during the watch: modules or streams added, sample periods or status changed).\n";

// 0 parsed, 1 help printed, 2 usage error.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--tcp") {
      options.tcp = true;
      continue;
    }
    if (arg == "--operator" && i + 1 < argc) {
      const char* value = argv[++i];
      in_addr parsed{};
      if (::inet_pton(AF_INET, value, &parsed) == 1) {
        options.operators.push_back(value);
        continue;
      }
      std::fprintf(stderr, "kivostat: --operator needs a dotted IPv4 address, not '%s'\n", value);
      return 2;
    }
    if ((arg == "--addr" || arg == "--watch") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--addr") {
        in_addr parsed{};
        if (*value == '\0') {
          std::fprintf(stderr, "kivostat: --addr needs an address, not an empty text\n");
          return 2;
        }
        if (inet_pton(AF_INET, value, &parsed) != 1) {
          std::fprintf(stderr,
                       "kivostat: bad address '%s': give an IPv4 address in dotted form such as 192.168.42.255 "
                       "(no host name, no port)\n",
                       PrintableText(value).c_str());
          return 2;
        }
        options.address = value;
        continue;
      }
      char* end = nullptr;
      options.watchSeconds = std::strtod(value, &end);
      if (end != value && *end == '\0' && options.watchSeconds > 0 && options.watchSeconds <= 86400) continue;
      std::fprintf(stderr, "kivostat: --watch needs a number of seconds, not '%s'\n", value);
      return 2;
    }
    std::fprintf(stderr, "kivostat: unknown or incomplete option '%s'\n%s", arg.c_str(), kUsage);
    return 2;
  }
  return 0;
}

// CPU seconds the whole process has used; -1 when unknown.
double ProcessCpuSeconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// SIGINT or SIGTERM during a watch ends it early, with what was measured so far printed; a
// second one ends the program at once.
std::atomic<int> gInterrupt{0};
extern "C" void OnInterrupt(int signal) { gInterrupt.store(signal); }

#ifdef _WIN32
// The C runtime's signal() resets the handler to the default before calling it, as
// SA_RESETHAND does (Ctrl+C arrives as SIGINT).
void CatchInterrupts(bool on) {
  std::signal(SIGINT, on ? OnInterrupt : SIG_DFL);
  std::signal(SIGTERM, on ? OnInterrupt : SIG_DFL);
}
#else
void CatchInterrupts(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? OnInterrupt : SIG_DFL;
  action.sa_flags = on ? SA_RESETHAND : 0;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif


// The operator number of a dotted address: its last octet.
unsigned OperatorId(const std::string& address) {
  in_addr parsed{};
  ::inet_pton(AF_INET, address.c_str(), &parsed);
  return ntohl(parsed.s_addr) & 0xFF;
}

// Operator id's recording trial descriptor, or nothing after a second: over its own TCP
// connection when it has one, else through the configuration port.
std::vector<uint8_t> AskTrialDescriptor(kivo::Session& session, unsigned id, bool connected) {
  namespace Oper = Network::OperNetwork;
  KivoCache& cache = session.Cache();
  const unsigned answerAt = KivoSendAndRecv::kTrialDescriptorAddress;  // every operator answers from there
  cache.ResetTrialDescriptor(answerAt);
  Network::TCPOperNetwork* link = Oper::OpenTCPLink();
  Network::OperClient* op = connected && link != nullptr ? link->GetOperator(id) : nullptr;
  const bool asked = op != nullptr ? op->RequestTrialDesc() : session.Client().SendTrialDesc(nullptr, id) == 1;
  if (!asked) return {};
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::vector<uint8_t> answer = cache.GetTrialDescriptor(answerAt);
    if (answer.size() >= KivoSendAndRecv::kTrialDescBytes || Clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Adds the operators asked for: over TCP each gets a connection of its own. Every operator
// the cache or the link knows is then listed with the recording status of the trial
// descriptor it answers with (asked one at a time: every operator answers from the same
// trial-descriptor address).
void ReadOperators(kivo::Session& session, const Options& options, InstrumentReport& report) {
  namespace Oper = Network::OperNetwork;
  std::set<unsigned> ids;
  for (const OperatorEntry& o : report.operators) ids.insert(o.id);
  for (const std::string& address : options.operators) {
    Network::TCPOperNetwork* link = Oper::OpenTCPLink();
    if (link != nullptr && !link->AddOperator(address))
      std::fprintf(stderr, "kivostat: operator %s could not be reached\n", address.c_str());
    ids.insert(OperatorId(address));
  }
  std::set<unsigned> connected;
  for (const unsigned id : Oper::ConnectedOperators()) connected.insert(id), ids.insert(id);
  report.operators.clear();
  for (const unsigned id : ids) {
    OperatorEntry entry{id, "", connected.count(id) != 0};
    // The trial-descriptor address itself only holds the last answer.
    if (id != KivoSendAndRecv::kTrialDescriptorAddress) {
      const std::vector<uint8_t> descriptor = AskTrialDescriptor(session, id, entry.connected);
      if (const char* status = kivo::KivoRecordingTrialDescriptor(kivo::ByteView(descriptor.data(), descriptor.size())).StatusText())
        entry.recording = status;
    }
    report.operators.push_back(entry);
  }
}

// Follows the configuration while the meter counts: new modules and streams are told to
// the meter (so their streams are measured and named), and every change is recorded.
class ConfigFollower {
 public:
  ConfigFollower(KivoCache& cache, StreamMeter& meter) : cache_(cache), meter_(meter) {
    filings_ = cache.ConfigFilings();
    status_ = cache.GetStatus();
    for (const ModuleEntry& m : ModuleTable(cache)) modules_.insert(m.id);
    Tell(0, nullptr);
  }
  void Poll(double at, std::vector<ConfigChange>& changes) {
    const int status = cache_.GetStatus();
    if (status != status_)
      changes.push_back({at, "status " + std::to_string(status_) + " -> " + std::to_string(status) + " (" +
                                 StatusText(status) + ")"});
    status_ = status;
    // Modules and streams are described by configuration packets only: while none was
    // filed, the tables are as they were (walking them holds the cache lock a good while).
    const uint64_t filings = cache_.ConfigFilings();
    if (filings == filings_) return;
    filings_ = filings;
    for (const ModuleEntry& m : ModuleTable(cache_)) {
      if (!modules_.insert(m.id).second) continue;
      added_.insert(m.id);
      changes.push_back({at, "module " + std::to_string(m.id) + " added: kind " + std::to_string(m.kind) + " \"" +
                                 m.label + "\""});
    }
    Tell(at, &changes);
  }

 private:
  // Stream blocks and sample periods to the meter; changed periods and new streams of
  // known modules into `changes`.
  void Tell(double at, std::vector<ConfigChange>* changes) {
    for (const auto& [module, first] : StreamBlocks(cache_)) meter_.SetStreamBlock(module, first);
    for (const StreamEntry& s : DescribedStreams(cache_)) {
      if (s.nominal <= 0) continue;
      const auto key = std::make_pair(s.module, s.stream);
      const auto it = periods_.find(key);
      if (it != periods_.end() && it->second == s.period) continue;
      if (changes != nullptr && it != periods_.end())
        changes->push_back({at, "module " + std::to_string(s.module) + " stream " + std::to_string(s.stream) + " \"" +
                                    s.name + "\": sample period " + std::to_string(it->second) + " -> " +
                                    std::to_string(s.period) + " ticks"});
      else if (changes != nullptr && added_.count(s.module) == 0)
        changes->push_back({at, "module " + std::to_string(s.module) + " stream " + std::to_string(s.stream) + " \"" +
                                    s.name + "\" added"});
      periods_[key] = s.period;
      meter_.SetPeriod(s.module, s.stream, s.period);
    }
  }

  KivoCache& cache_;
  StreamMeter& meter_;
  int status_ = 0;
  uint64_t filings_ = 0;
  std::set<unsigned> modules_, added_;
  std::map<std::pair<unsigned, unsigned>, unsigned> periods_;
};

// Ends early when the link is lost: nothing more can arrive.
// The instrument's global stimulation enable reads on.
bool StimEnabled(KivoCache& cache) {
  const CachedProperty enable = cache.GetGlobalStimEnable(nullptr, nullptr);
  return enable && enable.View().U8(4).value_or(0) != 0;
}

// How long the enable must read on, with no stimulation segments, before kivostat says so.
constexpr double kStimLeftOnSeconds = 3.0;

void Watch(kivo::Session& session, StreamMeter& meter, double seconds, InstrumentReport& report) {
  KivoCache& cache = session.Cache();
  ConfigFollower follower(cache, meter);
  report.linkAtWatch = kivo::ReadLinkHealth(session);
  const auto dropsBefore = Network::OperNetwork::KernelDrops();
  const double cpuBefore = meter.NetworkThreadCpuSeconds();
  const double processBefore = ProcessCpuSeconds();
  meter.Start();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool enabled = false;
  Clock::time_point enabledSince{};
  for (;;) {
    const auto now = Clock::now();
    follower.Poll(std::chrono::duration<double>(now - start).count(), report.changes);
    if (!StimEnabled(cache)) {
      enabled = false;
    } else {
      if (!enabled) enabledSince = now;
      enabled = true;
      report.stimEnabledSeconds = std::max(report.stimEnabledSeconds, std::chrono::duration<double>(now - enabledSince).count());
    }
    if (now >= end || gInterrupt.load() != 0 || !session.LinkLost().empty()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  const auto counts = meter.Stop();
  report.clock = meter.Clock();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuAfter = meter.NetworkThreadCpuSeconds();
  const double processAfter = ProcessCpuSeconds();
  const auto dropsAfter = Network::OperNetwork::KernelDrops();

  report.watched = true;
  report.seconds = elapsed;
  // Described again: streams of modules added during the watch are named too.
  ReadModules(cache, report);
  report.streams = MergeStreams(DescribedStreams(cache), counts, elapsed, report.clock.ticks);
  if (dropsBefore && dropsAfter) report.kernelDrops = *dropsAfter - *dropsBefore;
  if (cpuBefore >= 0 && cpuAfter >= 0) report.networkCpuSeconds = cpuAfter - cpuBefore;
  if (processBefore >= 0 && processAfter >= 0) report.processCpuSeconds = processAfter - processBefore;
  for (const StreamEntry& s : report.streams) {
    if (s.nominal > 0) report.channelSamples += s.rate * elapsed * s.channels;
    if (s.name == "stim" && s.rate > 0) report.stimSegments = true;
  }
}

constexpr uint16_t kReceivePort = Network::UDPNetwork::kRecvPort;

// False, with the reason, when the link could not bind its receive port.
bool ReceivePortAvailable() {
  const int error = ProbeUdpPort(kReceivePort);
  if (error == 0) return true;
  if (error == EADDRINUSE) {
    const auto others = OtherUdpPortUsers(kReceivePort);
    std::fprintf(stderr, "kivostat: UDP port %u is in use%s%s: the instrument's packets cannot be received here\n",
                 kReceivePort, others.empty() ? " by another program" : " by ",
                 PrintableText(DescribeUdpPortUsers(others)).c_str());
  } else {
    std::fprintf(stderr, "kivostat: UDP port %u cannot be bound: %s\n", kReceivePort, std::strerror(error));
  }
  return false;
}

// Another program receiving on the same port (it binds shareably, as the link does) gets
// some of the datagrams meant for this one. Answers whether it warned.
bool WarnSharedPort() {
  const auto others = OtherUdpPortUsers(kReceivePort);
  if (others.empty()) return false;
  std::fprintf(stderr,
               "kivostat: warning: %s also receives on UDP port %u: datagrams sent to this machine's address "
               "reach only one of the programs, so each may miss data\n",
               PrintableText(DescribeUdpPortUsers(others)).c_str(), kReceivePort);
  return true;
}

// What the link saw, when the handshake did not complete.
void ExplainIncomplete(const InstrumentReport& report, const Network::LinkCounters& c, const std::string& address) {
  const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  if (report.linkMs < 0) {
    std::fprintf(stderr, "kivostat: the UDP link did not start\n");
    ReceivePortAvailable();
    return;
  }
  if (c.datagramsReceived == 0)
    std::fprintf(stderr, "kivostat: nothing was received on UDP port %u: no instrument answered at %s\n", kReceivePort,
                 address.empty() ? Network::UDPNetwork::kDefaultAddress : address.c_str());
  if (c.oversizeDrops != 0)
    std::fprintf(stderr,
                 "kivostat: %llu datagrams were larger than the link's receive space (%llu bytes) and were dropped: "
                 "the instrument should send datagrams of at most %llu bytes\n",
                 count(c.oversizeDrops), count(Network::UDPNetwork::kInputBytes),
                 count(Network::UDPNetwork::kDatagramLimit));
  if (c.outOfStepDiscards != 0)
    std::fprintf(stderr,
                 "kivostat: %llu times a packet claimed a size below its header, and what the link held was "
                 "discarded\n",
                 count(c.outOfStepDiscards));
  if (c.kernelDrops != 0)
    std::fprintf(stderr, "kivostat: the kernel dropped %llu datagrams for want of receive buffer space\n",
                 count(c.kernelDrops));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  if (!options.tcp && !ReceivePortAvailable()) return 1;

  namespace Oper = Network::OperNetwork;
  StreamMeter meter;
  if (options.watchSeconds > 0) Oper::SetPacketObserver(&meter);

  const bool started = options.tcp ? Oper::StartTCPOper(options.address) : Oper::StartUDPOper(options.address);
  // A handshake longer than a second says where it is, on standard error (the report may
  // be JSON on standard output).
  if (started) Oper::InitKivoCache([](const kivo::WaitProgress& progress) {
    std::fprintf(stderr, "kivostat: %s\n", kivo::WaitProgressText(progress).c_str());
  });
  InstrumentReport report;
  bool warnedShared = false;
  Network::LinkCounters counters;
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  if (session != nullptr) {
    KivoCache& cache = session->Cache();
    ReadInstrument(cache, report);
    if (started) ReadOperators(*session, options, report);
    const auto handshake = Oper::LastHandshake();
    report.handshakeMs = handshake.propertiesMs;
    report.linkMs = handshake.linkMs;
    report.modulesMs = handshake.modulesMs;
    report.propertyRounds = handshake.propertyRounds;
    report.watched = options.watchSeconds > 0;  // listed (empty) even when nothing could be measured
    if (!options.tcp && report.linkMs >= 0) warnedShared = WarnSharedPort();
    if (report.initialised && options.watchSeconds > 0) {
      CatchInterrupts(true);
      Watch(*session, meter, options.watchSeconds, report);
      CatchInterrupts(false);
      if (gInterrupt.load() != 0)
        std::fprintf(stderr, "kivostat: interrupted after %.1f s of the %g s watch\n", report.seconds,
                     options.watchSeconds);
      if (!options.tcp && !warnedShared) warnedShared = WarnSharedPort();  // one that came during the watch
      report.status = cache.GetStatus();
      report.time = cache.GetTAVUTime();
      ReadMessages(cache, report);  // the ones that came during the watch
    }
    report.link = kivo::ReadLinkHealth(*session);
    report.linkRead = true;
    counters = session->Counters();
  }
  Oper::NetworkShutdown();
  Oper::SetPacketObserver(nullptr);

  if (options.json)
    PrintJson(report, stdout);
  else
    PrintText(report, stdout);
  std::fflush(stdout);
  if (!started) {
    std::fprintf(stderr, "kivostat: the %s link could not be started\n", options.tcp ? "TCP" : "UDP");
    return 1;
  }
  if (report.linkRead && !report.link.lost.empty()) {
    std::fprintf(stderr, "kivostat: %s\n", report.link.lost.c_str());
    return 1;
  }
  if (!report.initialised || report.status != 0) {
    if (!options.tcp && !report.initialised) ExplainIncomplete(report, counters, options.address);
    std::fprintf(stderr, "%s\n", StatusText(report.status));
    return 1;
  }
  if (report.watched && report.stimEnabledSeconds >= kStimLeftOnSeconds && !report.stimSegments)
    std::fprintf(stderr,
                 "kivostat: the global stimulation enable was on for %.1f s of the watch with no stimulation "
                 "segments: a program may have left it on (kivomex('stim', 'enable', 0) switches it off)\n",
                 report.stimEnabledSeconds);
  if (report.watched && ConfigChanged(report)) {
    std::fprintf(stderr, "kivostat: the instrument's configuration changed during the watch\n");
    return 3;
  }
  return 0;
}
