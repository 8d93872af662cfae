// Confirmed writes against the simulated instrument with late, repeated and jittered echoes:
// a setting being written reads as the instrument last reported it (never absent, never 0
// for a set one), a write that timed out leaves that value readable, a command writes each
// enable property once, and electrodes that share an enable asked for different values are
// refused before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "kivolib.h"
#include "sim/InstrumentModel.h"
#include "sim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using kivo::sim::InstrumentModel;
using kivo::sim::Simulator;

class WritesInFlight : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds writeDelay) {
    Simulator::Options options;
    options.instrument.model.frontEnds = 2;
    options.instrument.writeDelay = writeDelay;
    options.timeScale = 0.05;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ASSERT_EQ(kv_open(), 0);
  }
  void TearDown() override {
    kv_close();
    if (sim_) sim_->Stop();
  }
  // The enable properties of a continuous stream of a module (one per channel).
  std::vector<uint16_t> Enables(uint8_t module, const char* stream) {
    std::vector<uint16_t> ids;
    sim_->WithInstrument([&](kivo::sim::Instrument& instrument) {
      const kivo::sim::StreamInfo* s = instrument.Model().FindStream(module, stream);
      for (unsigned c = 0; s != nullptr && c < s->channels; ++c) ids.push_back(static_cast<uint16_t>(s->firstEnable + c));
    });
    return ids;
  }
  uint64_t Writes() { return sim_->GetStats().writes.all.received; }
  // Applies `fault` to every enable property of a front end's raw stream and to the global
  // stimulation enable.
  void ToEveryProperty(const std::function<void(uint8_t, uint16_t)>& fault) {
    for (int fe = 0; fe < 2; ++fe)
      for (uint16_t id : Enables(InstrumentModel::FrontEndModule(fe), "raw")) fault(InstrumentModel::FrontEndModule(fe), id);
    fault(0, sim_->GlobalStimEnable());
  }

  std::unique_ptr<Simulator> sim_;
};

// Readers on other threads while settings are written and their echoes come late, twice or
// out of order: an electrode whose front end's enable is rewritten with its value reads 1
// throughout, and the global enable being switched reads 0 or 1, never "not found".
TEST_F(WritesInFlight, AReadDuringAWriteAnswersTheLastReportedValue) {
  KIVO_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::chrono::milliseconds writeDelay;
    std::function<void(Simulator&, uint8_t, uint16_t)> fault;
  };
  const Case cases[] = {
      {"write-delay 200 ms", 200ms, nullptr},
      {"echoes delayed by 300 ms", 0ms, [](Simulator& s, uint8_t m, uint16_t id) { s.DelayEchoes(m, id, 300ms); }},
      {"echoes repeated 150 ms later", 20ms, [](Simulator& s, uint8_t m, uint16_t id) { s.RepeatEchoes(m, id, 150ms); }},
      {"echoes jittered by 0-40 ms", 20ms, [](Simulator& s, uint8_t, uint16_t) { s.JitterAllEchoes(40ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.writeDelay);
    if (c.fault) ToEveryProperty([&](uint8_t m, uint16_t id) { c.fault(*sim_, m, id); });
    ASSERT_EQ(kv_signal(0, "raw"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, blankRaw{0}, blankEnable{0};
    std::thread reader([&] {
      while (!stop.load()) {
        if (kv_signal(0, "raw") != 1) ++blankRaw;     // unchanged electrode, same front end
        if (kv_signal(1, "raw") != 1) ++blankRaw;     // the electrode being rewritten
        if (kv_signal(33, "raw") != 1) ++blankRaw;    // the other front end, rewritten too
        if (kv_stim_enable() < 0) ++blankEnable;       // being switched on and off
        ++reads;
        std::this_thread::sleep_for(1ms);
      }
    });
    const unsigned ids[] = {1, 33};
    const int on[] = {1, 1};
    EXPECT_EQ(kv_signal_set_confirmed(ids, on, 2, "raw"), 0) << kv_last_error_text();
    EXPECT_EQ(kv_stim_enable_set_confirmed(1), 0) << kv_last_error_text();
    EXPECT_EQ(kv_stim_enable_set_confirmed(0), 0) << kv_last_error_text();
    stop = true;
    reader.join();
    std::printf("[ %s ] %d reads: %d blank or 0 of a set raw enable, %d of the global enable not found\n", c.what,
                reads.load(), blankRaw.load(), blankEnable.load());
    EXPECT_GT(reads.load(), 20);
    EXPECT_EQ(blankRaw.load(), 0);
    EXPECT_EQ(blankEnable.load(), 0);
    TearDown();
    sim_.reset();
  }
}

// An instrument that takes no write: the write fails at its time-out, and the setting still
// reads what the instrument last reported (before, it read as absent until reported again).
TEST_F(WritesInFlight, ATimedOutWriteLeavesTheLastReportedValueReadable) {
  KIVO_REQUIRE_NETNS();
  Start(0ms);
  sim_->SetAnswerWrites(false);
  const unsigned ids[] = {1};
  const int off[] = {0};
  EXPECT_EQ(kv_signal_set_confirmed(ids, off, 1, "raw"), -1);
  EXPECT_EQ(kv_last_error(), KV_ERR_TIMEOUT);
  EXPECT_EQ(kv_signal(1, "raw"), 1);
  EXPECT_EQ(kv_signal(0, "raw"), 1);
  int selection = -1;
  ASSERT_GT(kv_filter_list_selection(&selection, 0, "lfp"), 1);
  const int held = selection;
  EXPECT_EQ(kv_filter_set_confirmed(0, "lfp", held == 0 ? 1 : 0), -1);
  selection = -1;
  EXPECT_GT(kv_filter_list_selection(&selection, 0, "lfp"), 1);
  EXPECT_EQ(selection, held);
}

// Electrodes grouped by the enable they write: each enable property is written once, and
// electrodes of one enable asked for different values are refused with nothing sent.
TEST_F(WritesInFlight, EachEnableIsWrittenOnceAndConflictsAreRefused) {
  KIVO_REQUIRE_NETNS();
  Start(20ms);
  const uint8_t lfp0 = InstrumentModel::ProcessingModule(0), lfp1 = InstrumentModel::ProcessingModule(1);
  struct Case {
    const char* what;
    const char* stream;
    std::vector<unsigned> ids;
    std::vector<int> on;
    uint64_t writes;     // properties written (0: refused)
    const char* refusal;  // kv_last_error_text() of a refusal
  };
  std::vector<unsigned> all, first10;
  std::vector<int> ones, alternate, zeros10;
  for (unsigned e = 0; e < 64; ++e) {
    all.push_back(e);
    ones.push_back(1);
    alternate.push_back(e % 2 == 0 ? 1 : 0);
  }
  for (unsigned e = 0; e < 10; ++e) {
    first10.push_back(e);
    zeros10.push_back(0);
  }
  const Case cases[] = {
      {"lfp of two front ends, one value", "lfp", all, ones, 64, nullptr},
      {"lfp on part of a front end", "lfp", first10, zeros10, 32, nullptr},
      {"spk per channel, alternating", "spk", all, alternate, 64, nullptr},
      {"raw alternating on two front ends", "raw", all, alternate, 0,
       "front end 0: electrode ids [0, 2, 4, 6, 8, 10, 12, 14, ...] ask for raw on and [1, 3, 5, 7, 9, 11, 13, 15, ...] "
       "for off, but they share one enable: nothing sent"},
      {"lfp: the conflict on the second front end", "lfp", {40, 0, 41}, {1, 1, 0}, 0,
       "front end 1: electrode ids [40] ask for lfp on and [41] for off, but they share one enable: nothing sent"},
      {"spk: one electrode asked both ways", "spk", {3, 4, 3}, {1, 0, 0}, 0,
       "front end 0: electrode ids [3] ask for spk on and [3] for off, but they share one enable: nothing sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = Writes();
    const int r = kv_signal_set_confirmed(c.ids.data(), c.on.data(), static_cast<int>(c.ids.size()), c.stream);
    std::this_thread::sleep_for(100ms);  // anything sent has reached the instrument
    EXPECT_EQ(Writes() - before, c.writes);
    if (c.refusal != nullptr) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(kv_last_error(), KV_ERR_ARGUMENT);
      EXPECT_STREQ(kv_last_error_text(), c.refusal);
    } else {
      EXPECT_EQ(r, 0) << kv_last_error_text();
      for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(kv_signal(c.ids[i], c.stream), c.on[i] != 0 ? 1 : 0) << c.ids[i];
    }
  }
  // The first case wrote each lfp enable of both front ends exactly once.
  for (uint8_t m : {lfp0, lfp1})
    for (uint16_t id : Enables(m, "lfp")) EXPECT_GE(sim_->WritesTo(m, id), 1u);
  for (uint16_t id : Enables(lfp1, "lfp")) EXPECT_EQ(sim_->WritesTo(lfp1, id), 1u) << id;
}

}  // namespace
