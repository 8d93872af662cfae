// kivostat --watch run as a program against the simulator, in a private network namespace,
// while the instrument resets its clock, loses packets, sends one stamped hours ahead,
// changes a sample period, gains a module and stops a stream.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "NetNs.h"
#include "sim/Simulator.h"

namespace {

using kivo::sim::InstrumentModel;
using kivo::sim::Simulator;

// The value of a numeric field of a JSON object text, or -1.
double Field(const std::string& object, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(object, m, std::regex("\"" + name + "\":(-?[0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

// The object of one stream in kivostat's JSON.
std::string StreamObject(const std::string& json, unsigned module, unsigned stream) {
  const std::string key = "{\"module\":" + std::to_string(module) + ",\"stream\":" + std::to_string(stream) + ",";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  return json.substr(at, json.find('}', at) - at + 1);
}

TEST(Kivostat, WatchReportsClockAndConfigurationChanges) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options options;
  options.instrument.model.frontEnds = 2;
  options.timeScale = 0.2;
  options.startTime = 100000000;
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  const uint8_t fe = InstrumentModel::FrontEndModule(0), pm = InstrumentModel::ProcessingModule(0);
  const uint8_t fe2 = InstrumentModel::FrontEndModule(1);
  uint8_t raw = 0, lfp = 0;
  sim.WithInstrument([&](kivo::sim::Instrument& i) {
    raw = i.Model().FindStream(fe, "raw")->number;
    lfp = i.Model().FindStream(pm, "lfp")->number;
  });

  const uint64_t skippedBefore = sim.GetStats().skippedTicks;
  FILE* out = ::popen(KIVOSTAT_PATH " --watch 3 --json", "r");  // the faults come within 1.5 s of its start
  ASSERT_NE(out, nullptr);
  std::thread faults([&] {
    using std::chrono::milliseconds;
    // The handshake is done once the requests have stopped for a while; the watch follows.
    uint64_t answered = 0, before = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      before = answered;
      std::this_thread::sleep_for(milliseconds(300));
      sim.WithInstrument([&](kivo::sim::Instrument& i) { answered = i.RequestsAnswered(); });
    } while ((answered == 0 || answered != before) && std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(milliseconds(200));
    sim.ResetClock();
    std::this_thread::sleep_for(milliseconds(200));
    sim.DropPackets(fe, raw, 100);
    sim.SendMalformed(kivo::sim::Malformed::FutureTime);
    std::this_thread::sleep_for(milliseconds(200));
    sim.ChangeStreamPeriod(pm, lfp, 60);
    sim.AddModule();
    std::this_thread::sleep_for(milliseconds(200));
    sim.WithInstrument([&](kivo::sim::Instrument& i) {
      i.Model().SetStreamEnabled(fe2, raw, false);
      i.Generator().Refresh();
    });
  });
  std::string json;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) json.append(buffer, n);
  const int status = ::pclose(out);
  faults.join();
  // A simulator stalled on a busy machine skips ticks, which every stream misses.
  const uint64_t skipped = sim.GetStats().skippedTicks - skippedBefore;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << json;  // the configuration changed

  EXPECT_EQ(Field(json, "clock_resets"), 1) << json;
  EXPECT_GE(Field(json, "dropped_packets"), 2) << json;  // the future packet and the reset's first time packet
  const std::string rawStream = StreamObject(json, fe, raw);
  EXPECT_EQ(Field(rawStream, "dropped"), 1) << rawStream;
  EXPECT_GE(Field(rawStream, "missing"), 100) << rawStream;
  EXPECT_LT(Field(rawStream, "missing"), 1000 + 2 * skipped) << rawStream;  // not the clock's step back
  const std::string lfpStream = StreamObject(json, pm, lfp);
  EXPECT_EQ(Field(lfpStream, "period_changes"), 1) << lfpStream;
  EXPECT_EQ(Field(lfpStream, "period"), 60) << lfpStream;
  if (skipped == 0) EXPECT_EQ(Field(lfpStream, "gaps"), 0) << lfpStream;
  const std::string stopped = StreamObject(json, fe2, raw);
  EXPECT_GT(Field(stopped, "stopped_seconds"), 0.1) << stopped;
  EXPECT_GT(Field(stopped, "missing"), 1000) << stopped;
  EXPECT_NE(json.find("module 36 added"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"id\":36,"), std::string::npos) << json;  // in the module table
  EXPECT_NE(json.find("sample period 30 -> 60 ticks"), std::string::npos) << json;
  // Event streams: the counters that restarted with the clock lost nothing.
  for (const unsigned digital : {34u}) {
    const std::string events = StreamObject(json, digital, 1);
    EXPECT_EQ(Field(events, "gaps"), 0) << events;
  }
}

}  // namespace
