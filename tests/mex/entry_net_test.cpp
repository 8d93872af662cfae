// The plug-in against the simulated instrument, in a private network namespace: start-up
// on the first call, restarts with other options, the receive thread's priority, a
// configuration change and unloading while data streams.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeInstrument.h"
#include "MexFixtures.h"
#include "MexTestHost.h"
#include "NetNs.h"
#include "kivomex/StartUpOptions.h"
#include "sim/Simulator.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::Simulator;

namespace {

Simulator::Options Instrument(double timeScale = 0.05) {
  Simulator::Options options;
  options.timeScale = timeScale;
  options.instrument.operators = {150, 140};
  return options;
}

class PluginAgainstSimulator : public NoConnection {
 protected:
  void TearDown() override {
    Unload();
    NoConnection::TearDown();
  }
};

bool IsTrue(const Result& r) { return !r.raised && ClassName(r.Out(0)) == "logical" && Values(r.Out(0)) == std::vector<double>{1}; }

}  // namespace

TEST_F(PluginAgainstSimulator, FirstCallStartsAndAnswersTheFlagWhateverTheCommand) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(Instrument());
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  // 'time' as the very first call connects and answers the flag, not the time.
  Result r = CallTexts(1, {"time"});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  EXPECT_TRUE(KivoMexFcn::StartUpOptionsOf(1)->useUDP);
  EXPECT_TRUE(KivoMexFcn::StartUpOptionsOf(1)->warnings);
  r = CallTexts(1, {"time"});
  EXPECT_EQ(ClassName(r.Out(0)), "double");
  EXPECT_TRUE(IsTrue(Call(1, std::vector<const mxArray*>{})));  // status 0: the flag again

  r = CallTexts(1, {"opers"});
  EXPECT_EQ(Values(r.Out(0)), (std::vector<double>{140, 150}));
  EXPECT_EQ(Rows(r.Out(0)), 1u);

  // 'close', then a start with other options: they replace the earlier ones.
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  r = CallTexts(1, {"no-warning", "addr", "192.168.42.255"});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  EXPECT_EQ(r.prints, (std::vector<std::string>{"setting warnings: off\n", "using 192.168.42.255 for TAVU communication\n"}));
  EXPECT_FALSE(KivoMexFcn::StartUpOptionsOf(1)->warnings);
  EXPECT_EQ(KivoMexFcn::StartUpOptionsOf(1)->address, "192.168.42.255");

  // 'close', then a start without options (any command as a first call): the options of
  // the previous start are used again, and shown.
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  r = CallTexts(1, {"time"});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  ASSERT_GE(r.prints.size(), 2u);  // a slow handshake adds its progress lines
  EXPECT_EQ(std::vector<std::string>(r.prints.begin(), r.prints.begin() + 2),
            (std::vector<std::string>{"setting warnings: off\n", "using 192.168.42.255 for TAVU communication\n"}));
  EXPECT_FALSE(KivoMexFcn::StartUpOptionsOf(1)->warnings);
  EXPECT_EQ(KivoMexFcn::StartUpOptionsOf(1)->address, "192.168.42.255");

  // The exit hook closes the connection while data streams, and forgets the options.
  Unload();
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  // 'close' without a connection opens none.
  r = CallTexts(1, {"close"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Out(0), nullptr);
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  r = CallTexts(1, {});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  for (const std::string& line : r.prints) EXPECT_EQ(line.rfind("kivomex: waiting", 0), 0u) << line;
  EXPECT_TRUE(KivoMexFcn::StartUpOptionsOf(1)->warnings);
  EXPECT_EQ(KivoMexFcn::StartUpOptionsOf(1)->address, "");
}

// 'help' and 'close' as first calls send nothing to the instrument network; a start does
// (the listener would hear it).
TEST_F(PluginAgainstSimulator, HelpAndCloseAsFirstCallsSendNothing) {
  KIVO_REQUIRE_NETNS();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(2047);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const auto heard = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  };
  EXPECT_FALSE(CallTexts(1, {"help"}).raised);
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  EXPECT_FALSE(heard(300));
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  // The listener hears a start (no instrument answers it: the start answers false).
  const Result r = CallTexts(1, {});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_TRUE(heard(0));
  close(fd);
}

// The host's interrupt (not a std::exception) delivered while the first call shows the
// handshake's progress: the call ends there, nothing it started stays (no session, no
// network thread), and the next call starts afresh.
TEST_F(PluginAgainstSimulator, InterruptedStartUpLeavesNothingAndTheNextCallStartsAfresh) {
  KIVO_REQUIRE_NETNS();
  struct HostInterrupt {};
  {
    FakeInstrument withholding;
    for (const uint8_t m : withholding.Model().ModuleIds()) withholding.Withhold(m, 1);
    std::shared_ptr<kivo::Session> starting;  // the session the interrupted start made
    SetPrintHook([&starting](const std::string& text) {
      if (text.rfind("kivomex: waiting", 0) != 0) return;
      starting = kivo::CurrentSession();
      throw HostInterrupt{};
    });
    const auto start = std::chrono::steady_clock::now();
    // The host's interrupt leaves the call as it came, once the start is torn down.
    bool interrupted = false;
    try {
      CallTexts(1, {"addr", "127.0.0.1"});
    } catch (const HostInterrupt&) {
      interrupted = true;
    }
    SetPrintHook(nullptr);
    EXPECT_TRUE(interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // not the whole budget
    EXPECT_EQ(kivo::CurrentSession(), nullptr);
    ASSERT_NE(starting, nullptr);
    EXPECT_NE(starting->LinkState(), Network::kLinkRunning);  // the network thread has been stopped
  }
  Simulator sim(Instrument());
  ASSERT_TRUE(sim.Start());
  const Result r = CallTexts(1, {});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  EXPECT_EQ(r.prints[0], "using 127.0.0.1 for TAVU communication\n");
  Unload();  // the exit hook, registered before the interrupted start, closes cleanly
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
}

TEST_F(PluginAgainstSimulator, ReceiveThreadPriority) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(Instrument());
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(IsTrue(CallTexts(1, {"time"})));

  const bool privileged = geteuid() == 0;
  Result r = CallTexts(1, {"priority"});
  if (privileged) EXPECT_EQ(TextOf(r.Out(0)), "highest");
  for (const char* level : {"lowest", "below", "normal", "above", "highest", "time-critical", "normal"}) {
    r = CallTexts(1, {"priority", level});
    if (!privileged && r.raised) {
      EXPECT_EQ(r.error, "failed ot set thread priority");
      continue;
    }
    ASSERT_FALSE(r.raised) << level << ": " << r.error;
    EXPECT_EQ(r.Out(0), nullptr);
    EXPECT_EQ(TextOf(CallTexts(1, {"priority"}).Out(0)), level);
  }

  const struct {
    std::vector<Array> inputs;
    const char* error;
  } cases[] = {
      {[] { std::vector<Array> v; v.push_back(Text("priority")); v.push_back(Text("max")); return v; }(),
       "Invalid error string.  Must be: 'time-critical', 'highest', 'above', 'normal', 'below', and 'lowest'"},
      {[] { std::vector<Array> v; v.push_back(Text("priority")); v.push_back(Text("Highest")); return v; }(),
       "Invalid error string.  Must be: 'time-critical', 'highest', 'above', 'normal', 'below', and 'lowest'"},
      {[] { std::vector<Array> v; v.push_back(Text("priority")); v.push_back(Double(3)); return v; }(),
       "priority must be string\n"},
  };
  for (const auto& c : cases) {
    std::vector<const mxArray*> raw;
    for (const auto& a : c.inputs) raw.push_back(a.get());
    EXPECT_EQ(Call(1, raw).error, c.error);
  }
}

TEST_F(PluginAgainstSimulator, ConfigurationChangeClosesAndTheNextCallStartsAfresh) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(Instrument());
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(IsTrue(CallTexts(1, {"addr", "192.168.42.255"})));
  // Samples from a module the configuration lacks, among the streaming data.
  Feed(kivo::CurrentSession()->Cache(), SamplesFromUnknownModule());
  Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "TAVU configuration changed.  Please restart kivomex.");
  EXPECT_EQ(r.errorId, "kivomex:closed");
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  // The next command says why rather than starting a connection nobody asked for...
  r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "TAVU configuration changed.  Please restart kivomex.");
  EXPECT_EQ(r.errorId, "kivomex:closed");
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  // ...and a start-up call starts afresh, with the options of the previous start.
  r = CallTexts(1, {});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  ASSERT_FALSE(r.prints.empty());
  EXPECT_EQ(r.prints[0], "using 192.168.42.255 for TAVU communication\n");
  EXPECT_EQ(ClassName(CallTexts(1, {"time"}).Out(0)), "double");
}

TEST_F(PluginAgainstSimulator, InstrumentMessagesInTheOrderTheyHappened) {
  KIVO_REQUIRE_NETNS();
  Simulator sim(Instrument());
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(IsTrue(CallTexts(1, {})));
  sim.QueueError(5, 1, 1, 2, 3, "warning one");
  sim.QueueError(5, 2, 1, 2, 3, "warning two");
  sim.QueueError(7, 3, 1, 2, 3, "fatal");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto lock = kivo::CurrentSession()->Cache().GetLock();
      if (kivo::CurrentSession()->Cache().GetErrorBuffer(lock).Size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"warning one", "warning two"}));
  EXPECT_EQ(r.error, "fatal");
  EXPECT_EQ(r.Out(0), nullptr);
  r = CallTexts(1, {"time"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_TRUE(r.warnings.empty());
}

// A start with no instrument answers false and the next command says so; once the
// instrument runs, a start-up call starts afresh (no 'close' first) with the options of the
// failed start, while any other command had gone on reporting the status.
TEST_F(PluginAgainstSimulator, StartUpCallAfterAFailedStartStartsAfresh) {
  KIVO_REQUIRE_NETNS();
  Result r = CallTexts(1, {"no-warning"});
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{0});
  r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "could not find TAVU");
  EXPECT_EQ(r.errorId, "kivomex:notConnected");

  Simulator sim(Instrument());
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  r = Call(1, std::vector<const mxArray*>{});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  EXPECT_EQ(r.prints.empty() ? "" : r.prints[0], "setting warnings: off\n");  // the failed start's options
  EXPECT_FALSE(KivoMexFcn::StartUpOptionsOf(1)->warnings);
  r = CallTexts(1, {"time"});
  EXPECT_FALSE(r.raised) << r.error;
  EXPECT_EQ(ClassName(r.Out(0)), "double");
}
