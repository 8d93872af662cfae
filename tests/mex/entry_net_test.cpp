// The plug-in against the simulated instrument, in a private network namespace: start-up
// on the first call, restarts with other options, the receive thread's priority, a
// configuration change and unloading while data streams.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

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
  EXPECT_TRUE(KivoMexFcn::gStartUpOptions->useUDP);
  EXPECT_TRUE(KivoMexFcn::gStartUpOptions->warnings);
  r = CallTexts(1, {"time"});
  EXPECT_EQ(ClassName(r.Out(0)), "double");
  EXPECT_TRUE(IsTrue(Call(1, std::vector<const mxArray*>{})));  // status 0: the flag again

  r = CallTexts(1, {"opers"});
  EXPECT_EQ(Values(r.Out(0)), (std::vector<double>{140, 150}));
  EXPECT_EQ(Rows(r.Out(0)), 1u);

  // 'close', then a start with other options: they replace the earlier ones.
  EXPECT_FALSE(CallTexts(1, {"close"}).raised);
  EXPECT_EQ(Oper::gKivoClient, nullptr);
  r = CallTexts(1, {"no-warning", "addr", "192.168.42.255"});
  EXPECT_TRUE(IsTrue(r)) << r.error;
  EXPECT_EQ(r.prints, (std::vector<std::string>{"setting warnings: off\n", "using 192.168.42.255 for TAVU communication\n"}));
  EXPECT_FALSE(KivoMexFcn::gStartUpOptions->warnings);
  EXPECT_EQ(KivoMexFcn::gStartUpOptions->address, "192.168.42.255");

  // The exit hook closes the connection while data streams.
  Unload();
  EXPECT_EQ(Oper::gKivoCache, nullptr);
  // 'close' without a connection is a first call: it connects.
  EXPECT_TRUE(IsTrue(CallTexts(1, {"close"})));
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
  ASSERT_TRUE(IsTrue(CallTexts(1, {})));
  // Samples from a module the configuration lacks, among the streaming data.
  Feed(*Oper::gKivoCache, SamplesFromUnknownModule());
  const Result r = CallTexts(1, {"time"});
  EXPECT_EQ(r.error, "TAVU configuration changed.  Please restart kivomex.");
  EXPECT_EQ(Oper::gKivoClient, nullptr);
  EXPECT_TRUE(IsTrue(CallTexts(1, {"time"})));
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
      auto lock = Oper::gKivoCache->GetLock();
      if (Oper::gKivoCache->GetErrorBuffer(lock).Size() == 3) break;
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
