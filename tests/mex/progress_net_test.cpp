// Long waits shown in the console: a start-up handshake, an impedance measurement or a
// transceiver answer that takes longer than a second says where it is, once a second,
// through mexPrintf on the caller's thread (the test host aborts on a print from any other
// thread); a short one prints nothing. Against the simulated instrument, slowed where a row
// says, in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "NetNs.h"
#include "sim/InstrumentModel.h"
#include "sim/Simulator.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::Simulator;
using std::chrono::milliseconds;

namespace {

Simulator::Options Small() {
  Simulator::Options options;
  options.timeScale = 0.05;
  options.instrument.model.frontEnds = 2;
  return options;
}

// The pace of configuration answers at which the whole configuration takes `ms`.
size_t PaceForWholeConfig(const Simulator::Options& options, double ms) {
  const auto packets = kivo::sim::InstrumentModel(options.instrument.model).ConfigPackets();
  const size_t bytes = std::accumulate(packets.begin(), packets.end(), size_t{0},
                                       [](size_t sum, const auto& p) { return sum + p.size(); });
  return static_cast<size_t>(bytes / ms) + 1;
}

std::vector<std::string> WaitLines(const Result& r) {
  std::vector<std::string> lines;
  for (const std::string& p : r.prints)
    if (p.find("waiting for") != std::string::npos) lines.push_back(p);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

struct Case {
  const char* name;
  std::function<void(Simulator::Options&)> slow;  // null: the simulator as it comes
  std::function<Result()> call;                    // after the first call connected
  const char* firstLine;                           // null: nothing shown
};

Result Connect() { return CallTexts(1, {"time"}); }

const Case kCases[] = {
    {"handshake, configuration answered over 2.5 s",
     [](Simulator::Options& o) { o.configBytesPerMs = PaceForWholeConfig(o, 2500); }, nullptr,
     "kivomex: waiting for the instrument's configuration (1 s, "},
    {"handshake, prompt", nullptr, nullptr, nullptr},
    {"impedance, results after 2.2 s",
     [](Simulator::Options& o) { o.instrument.impedanceDelay = milliseconds(2200); },
     [] { return Call(1, Text("impedance"), Row({1, 2, 3})); },
     "kivomex: waiting for the impedance measurement (1 s, 0 of 3 channels)...\n"},
    {"impedance, results after 0.2 s",
     [](Simulator::Options& o) { o.instrument.impedanceDelay = milliseconds(200); },
     [] { return Call(1, Text("impedance"), Row({1, 2, 3})); }, nullptr},
    {"transceiver status after 1.5 s",
     [](Simulator::Options& o) { o.instrument.transceiverDelay = milliseconds(1500); },
     [] { return Call(1, Text("transceiver"), Text("status"), Double(1)); },
     "kivomex: waiting for the implant's status (1 s)...\n"},
    {"transceiver command, prompt", nullptr,
     [] { return Call(1, Text("transceiver"), Text("command"), Double(1), Double(5), Row({})); }, nullptr},
};

class WaitProgressShown : public NoConnection {};

TEST_F(WaitProgressShown, LongWaitsSayWhereTheyAreOnceASecondShortOnesNothing) {
  KIVO_REQUIRE_NETNS();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Simulator::Options options = Small();
    if (c.slow) c.slow(options);
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;

    const Result first = Connect();
    ASSERT_FALSE(first.raised) << first.error;
    ASSERT_EQ(Values(first.Out(0)), std::vector<double>{1});
    std::vector<std::string> lines = WaitLines(first);
    if (c.call) {
      EXPECT_TRUE(lines.empty()) << Joined(lines);
      const Result r = c.call();
      ASSERT_FALSE(r.raised) << r.error;
      EXPECT_NE(r.Out(0), nullptr);  // the wait ended with the answer
      lines = WaitLines(r);
    }

    if (c.firstLine == nullptr) {
      EXPECT_TRUE(lines.empty()) << Joined(lines);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << lines[0];
      // One line a second, counting up: "(1 s", "(2 s", ...
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("(" + std::to_string(i + 1) + " s"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].back(), '\n');
      }
    }
    Unload();
    Network::OperNetwork::NetworkShutdown();
  }
}

}  // namespace
