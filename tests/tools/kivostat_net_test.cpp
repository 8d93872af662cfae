// kivostat as its users run it, against the simulator in a private network namespace: what
// it says when an address, the port or the instrument is wrong, when another program shares
// its port, when it is interrupted during a watch, and how it prints hostile labels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "sim/InstrumentModel.h"
#include "sim/Simulator.h"

using namespace kivo::sim;
using Clock = std::chrono::steady_clock;

namespace {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs kivostat with `args`; sends `signal` after `signalAfter` when given. Ends it after a
// minute at the latest.
Outcome RunKivostat(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> signalAfter = {},
                    int signal = SIGTERM) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<std::string> all = {KIVOSTAT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  const auto start = Clock::now();
  bool signalled = false;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto now = Clock::now();
    if (signalAfter && !signalled && now - start >= *signalAfter) {
      kill(pid, signal);
      signalled = true;
    }
    if (now - start > std::chrono::minutes(1)) kill(pid, SIGKILL);
    if (poll(fds, 2, 20) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// This test program's id as /proc names it (what kivostat reports), also inside a process-id
// namespace of its own.
std::string ProcPid() {
  char target[32];
  const ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::to_string(getpid());
}

// A UDP socket on port 2046 of every address, shareable (as another kivostat or plug-in
// binds it) or not.
int BindReceivePort(bool shareable) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // held by this program alone
  const int one = 1;
  if (shareable) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(2046);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  return fd;
}

Simulator::Options SmallInstrument() {
  Simulator::Options o;
  o.instrument.model.frontEnds = 2;
  return o;
}

}  // namespace

// Addresses that cannot be used are refused before anything is sent, saying why.
TEST(Kivostat, RefusesAddressesItCannotUse) {
  const struct {
    const char* address;
    const char* says;
  } cases[] = {
      {"", "--addr needs an address"},
      {"localhost", "bad address 'localhost'"},
      {"256.1.1.1", "bad address '256.1.1.1'"},
      {"127.0.0.1:2047", "bad address '127.0.0.1:2047'"},
      {"1.2.3.4\x1b[2J", "bad address '1.2.3.4\\u001b[2J'"},  // echoed escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Outcome o = RunKivostat({"--addr", c.address});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(Has(o.err, c.says)) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
}

// A program holding port 2046 for itself: kivostat says so, naming it, and stops at once.
TEST(Kivostat, SaysWhenTheReceivePortIsInUse) {
  KIVO_REQUIRE_NETNS();
  const int held = BindReceivePort(false);
  const auto start = Clock::now();
  const Outcome o = RunKivostat({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "UDP port 2046 is in use by pid " + ProcPid())) << o.err;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "no handshake attempted";
  close(held);
}

// Another program sharing port 2046 takes part of the unicast data: kivostat warns, naming it.
TEST(Kivostat, WarnsWhenAnotherProgramSharesTheReceivePort) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(SmallInstrument());
  ASSERT_TRUE(sim.Start());
  const int shared = BindReceivePort(true);
  const Outcome o = RunKivostat({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(Has(o.err, "warning: pid " + ProcPid())) << o.err;
  EXPECT_TRUE(Has(o.err, "also receives on UDP port 2046")) << o.err;
  close(shared);
  // Alone on the port: no warning.
  const Outcome alone = RunKivostat({});
  EXPECT_EQ(alone.status, 0);
  EXPECT_FALSE(Has(alone.err, "also receives")) << alone.err;
}

// A handshake that fails says what the link saw, and the stages it never reached.
TEST(Kivostat, FailedHandshakeSaysWhatTheLinkSaw) {
  KIVO_REQUIRE_NETNS();
  {  // nobody answers
    const Outcome o = RunKivostat({});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "nothing was received on UDP port 2046: no instrument answered at 192.168.42.255")) << o.err;
    EXPECT_TRUE(Has(o.out, "modules not reached, properties not reached")) << o.out;
    EXPECT_FALSE(Has(o.out, "-1.0 ms")) << o.out;
  }
  {  // an instrument sending datagrams too large for the link
    Simulator::Options options = SmallInstrument();
    options.maxDatagram = 9000;
    Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    const Outcome o = RunKivostat({});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "datagrams were larger than the link's receive space")) << o.err;
    EXPECT_TRUE(Has(o.out, "properties not reached")) << o.out;
  }
}

// A handshake longer than a second says where it is on standard error, once a second; a
// prompt one says nothing.
TEST(Kivostat, SlowHandshakeSaysWhereItIs) {
  KIVO_REQUIRE_NETNS();
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow);
    Simulator::Options options = SmallInstrument();
    if (slow) {  // the whole configuration answered over 2.5 s
      size_t bytes = 0;
      for (const auto& p : InstrumentModel(options.instrument.model).ConfigPackets()) bytes += p.size();
      options.configBytesPerMs = bytes / 2500 + 1;
    }
    Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    const Outcome o = RunKivostat({});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Has(o.err, "kivostat: waiting for the instrument's configuration (1 s, "), slow) << o.err;
    EXPECT_EQ(Has(o.err, "waiting for"), slow) << o.err;
    EXPECT_FALSE(Has(o.out, "waiting for")) << o.out;
  }
}

// SIGTERM or SIGINT during a watch ends it early with what was measured so far.
TEST(Kivostat, InterruptedWatchPrintsWhatWasMeasured) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(SmallInstrument());
  ASSERT_TRUE(sim.Start());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const auto start = Clock::now();
    const Outcome o = RunKivostat({"--watch", "60"}, std::chrono::milliseconds(2500), signal);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.err, "interrupted after")) << o.err;
    EXPECT_TRUE(Has(o.out, "streams     measured over")) << o.out;
    EXPECT_TRUE(Has(o.out, " raw ")) << o.out;
  }
}

// Texts from the instrument reach the text report escaped, as in the JSON one.
TEST(Kivostat, EscapesControlCharactersInInstrumentTexts) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options = SmallInstrument();
  options.instrument.model.modelName = "Tavu\n512\x1b[2J";
  options.instrument.model.serial = "S\\N \"7\"\t";
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    const Outcome o = RunKivostat(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "\"Tavu\\u000a512\\u001b[2J\"")) << o.out;
    EXPECT_TRUE(Has(o.out, "\"S\\\\N \\\"7\\\"\\u0009\"")) << o.out;
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.out.find('\t'), std::string::npos);
  }
}

// Electrodes read as MATLAB users count them; the instrument's messages of every level are
// reported, in the text and in the JSON report (whose electrodes stay the 0-based ids).
TEST(Kivostat, ShowsElectrodeNumbersAndEveryInstrumentMessage) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(SmallInstrument());
  ASSERT_TRUE(sim.Start());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::thread report([&sim] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      sim.QueueError(6, 17, 1, 2, 3, "front end 1 lost power");
      sim.QueueError(5, 18, 1, 2, 3, "fan slow");
      sim.QueueError(2, 19, 1, 2, 3, "clock drift");
    });
    std::vector<std::string> args = {"--watch", "1.5"};
    if (json) args.push_back("--json");
    const Outcome o = RunKivostat(args);
    report.join();
    EXPECT_EQ(o.status, 0) << o.err;
    if (json) {
      EXPECT_TRUE(Has(o.out, "\"electrodes\":[0,1,2,")) << o.out;
      EXPECT_TRUE(Has(o.out, "{\"level\":6,\"number\":17,\"error\":true,\"text\":\"front end 1 lost power\"}")) << o.out;
      EXPECT_TRUE(Has(o.out, "{\"level\":5,\"number\":18,\"error\":false,\"text\":\"fan slow\"}")) << o.out;
      EXPECT_TRUE(Has(o.out, "{\"level\":2,\"number\":19,\"error\":false,\"text\":\"clock drift\"}")) << o.out;
    } else {
      EXPECT_TRUE(Has(o.out, "electrodes  80: 1-64, 10241-10256\n")) << o.out;
      EXPECT_TRUE(Has(o.out, "message     error, level 6, number 17: \"front end 1 lost power\"\n")) << o.out;
      EXPECT_TRUE(Has(o.out, "message     warning, level 5, number 18: \"fan slow\"\n")) << o.out;
      EXPECT_TRUE(Has(o.out, "message     warning, level 2, number 19: \"clock drift\"\n")) << o.out;
    }
  }
}

// A watch starts with its verdict, from the counters the plug-in's 'link' reads: all well,
// then what was lost; a packet server that resets its connections mid-packet ends the watch
// with the lost link, said on the first line and on standard error.
TEST(Kivostat, WatchStartsWithAVerdictAndSaysWhenTheLinkIsLost) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options = SmallInstrument();
  options.timeScale = 0.2;
  options.tcp = true;
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  const auto firstLine = [](const std::string& out) { return out.substr(0, out.find('\n')); };

  Outcome o = RunKivostat({"--watch", "1.5"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(firstLine(o.out), "OK: 9 streams at rate, nothing lost") << o.out;
  EXPECT_TRUE(Has(o.out, "\nlink        udp, connected, newest packet ")) << o.out;
  EXPECT_TRUE(Has(o.out, ", 0 failed sends, 0 failed receives\n")) << o.out;

  std::thread drop([&sim] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    sim.DropPackets(1, 1, 5);  // raw of front end 1
  });
  o = RunKivostat({"--watch", "2", "--json"});
  drop.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "\"verdict\":\"PROBLEM: 5 samples missing\"")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"link\":{\"link\":\"udp\",\"connected\":true,")) << o.out;
  EXPECT_TRUE(Has(o.out, ",\"failed_sends\":0,\"last_send_error\":null,\"failed_receives\":0,\"last_receive_error\":null}"))
      << o.out;

  std::thread reset([&sim] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    sim.ResetTcpClients();
  });
  const auto start = Clock::now();
  o = RunKivostat({"--tcp", "--watch", "30"});
  reset.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.status, 1);
  const std::string lost = "lost the link to the packet server: connection reset";
  EXPECT_EQ(firstLine(o.out), "LOST: " + lost) << o.out;
  EXPECT_TRUE(Has(o.err, "kivostat: " + lost + "\n")) << o.err;
}

// An instrument whose global stimulation enable stays on with no stimulation segments (a
// program that left it on): a watch says so on standard error; off, it says nothing.
TEST(Kivostat, SaysWhenStimulationIsLeftOn) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options = SmallInstrument();
  options.timeScale = 0.2;
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  const std::string line = "kivostat: the global stimulation enable was on for ";
  Outcome o = RunKivostat({"--watch", "3.5"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(Has(o.err, line)) << o.err;

  const uint16_t enable = sim.GlobalStimEnable();
  sim.WithInstrument([enable](Instrument& i) { i.Model().SetProperty(0, enable, Bytes{1, 3, 0, 0, 1, 0, 0, 0}); });
  o = RunKivostat({"--watch", "3.5"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(Has(o.err, line)) << o.err;
  EXPECT_TRUE(Has(o.err, "with no stimulation segments: a program may have left it on")) << o.err;
}
