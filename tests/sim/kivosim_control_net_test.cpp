// kivosim as tests drive it: the property faults and `get` through the control port and
// --at, with `stim-enable` for the global stimulation enable, against writes from a client
// on the lab addresses of a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "RequestPacket.h"
#include "protocol/KivoPayloads.h"
#include "sim/InstrumentModel.h"

using namespace kivo;
using namespace kivo::sim;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

constexpr uint16_t kControlPort = 7000;

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// kivosim with `args`, ended (SIGTERM) by Stop or when the test is done.
class Kivosim {
 public:
  explicit Kivosim(std::vector<std::string> args) {
    args.insert(args.begin(), KIVOSIM_PROGRAM);
    pid_ = fork();
    if (pid_ == 0) {
      const int none = open("/dev/null", O_RDONLY);  // commands come through the control port only
      dup2(none, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Kivosim() { Stop(); }
  // Its exit status (128 + signal when a signal ended it).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// A control channel to kivosim's control port, and a client that writes to the instrument.
class Client {
 public:
  Client() {
    control_ = socket(AF_INET, SOCK_DGRAM, 0);
    writer_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(writer_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  ~Client() {
    close(control_);
    close(writer_);
  }
  // The answer to one command, or "" when none comes within a second.
  std::string Command(const std::string& command) {
    const sockaddr_in to = Addr("127.0.0.1", kControlPort);
    sendto(control_, command.data(), command.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{control_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(control_, buf, sizeof buf, 0);
    std::string reply(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }
  // Asks `command` until its answer contains `part`, for at most two seconds.
  bool Until(const std::string& command, const std::string& part) {
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      if (Command(command).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(Ms(10));
    }
    return false;
  }
  // A write as the system broadcasts it on the instrument network.
  void Write(uint8_t module, uint16_t id, const Bytes& payload) {
    const Bytes p = ConfigPacketBytes(0, module, id, 1, payload, 0, 1);
    const sockaddr_in to = Addr("192.168.42.255", 2047);
    sendto(writer_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int control_ = -1, writer_ = -1;
};

}  // namespace

TEST(KivosimControl, WriteFaultsAndTheInstrumentsValue) {
  KIVO_REQUIRE_NETNS();
  InstrumentModel::Options options;
  options.frontEnds = 1;
  const InstrumentModel model(options);
  const auto enable = static_cast<uint16_t>(model.GlobalStimEnable());
  const auto clockRate = std::to_string(model.NamedProperty(0, "Clock Rate"));
  Kivosim sim({"--front-ends", "1", "--time-scale", "0.1", "--control-port", std::to_string(kControlPort), "--at",
               "0:drop-writes stim-enable 1"});
  Client client;
  ASSERT_TRUE(client.Until("get stim-enable", "0")) << "kivosim did not answer";

  // The write that --at dropped: counted, not applied; the next one is.
  client.Write(0, enable, KivoBool::Build(true));
  EXPECT_TRUE(client.Until("stats", "stim-enable writes 1 dropped 1"));
  EXPECT_EQ(client.Command("get stim-enable"), "0");
  client.Write(0, enable, KivoBool::Build(true));
  EXPECT_TRUE(client.Until("get stim-enable", "1"));

  // Switch-offs lost for a while, by module and id.
  EXPECT_EQ(client.Command("drop-writes-for 0 " + std::to_string(enable) + " 300"), "ok");
  client.Write(0, enable, KivoBool::Build(false));
  EXPECT_TRUE(client.Until("stats", "switch-offs 1 dropped 1"));
  EXPECT_EQ(client.Command("get 0 " + std::to_string(enable)), "1");
  std::this_thread::sleep_for(Ms(350));
  client.Write(0, enable, KivoBool::Build(false));
  EXPECT_TRUE(client.Until("get stim-enable", "0"));
  EXPECT_TRUE(client.Until("stats", "stim-enable writes 4 dropped 2 switch-offs 2 dropped 1"));

  const struct {
    std::string command, reply;
  } answers[] = {
      {"get 0 " + clockRate, "30000"},
      {"repeat-echoes stim-enable 20", "ok"},
      {"delay-echoes stim-enable 0", "ok"},
      {"drop-writes 1 0 0", "ok"},
      {"get 0 9999", "no such property"},
      {"delay-echoes 200 0 5", "no such property"},
      {"get", "usage: get MODULE ID|stim-enable"},
      {"drop-writes 0", "usage: drop-writes MODULE ID|stim-enable N"},
      {"drop-writes-for stim-enable soon", "usage: drop-writes-for MODULE ID|stim-enable MS"},
      {"repeat-echoes stim-enable -5", "usage: repeat-echoes MODULE ID|stim-enable MS"},
      {"repeat-echoes 256 0 5", "usage: repeat-echoes MODULE ID|stim-enable MS"},
      {"delay-echoes stim 5", "usage: delay-echoes MODULE ID|stim-enable MS"},
  };
  for (const auto& a : answers) EXPECT_EQ(client.Command(a.command), a.reply) << a.command;
  EXPECT_EQ(client.Command("get 0 5").rfind("bytes 01 ", 0), 0u) << "the processor descriptor's bytes";
  EXPECT_EQ(sim.Stop(), 0);
}
