// Randomized stimulation against an unlucky network, in a private network namespace: bounded
// sequences of trains, switch-ons and switch-offs by hand, closes and reopens over UDP and TCP,
// while the simulator drops, repeats and delays what carries the global enable and (UDP) sends
// fail for a moment. After each sequence the instrument's own enable must be what the user's
// last act asked for, or a switch-off that could not be confirmed must have been said aloud.
//
// It runs for a fixed time (KIVO_STIM_RANDOM_SECONDS; 120 s, 60 s under a sanitizer) from a
// seed it prints (KIVO_STIM_RANDOM_SEED repeats a run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "NetNs.h"
#include "RouteDown.h"
#include "kivolib.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::sim::Simulator;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultSeconds = 60;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kDefaultSeconds = 60;
#else
constexpr int kDefaultSeconds = 120;
#endif
#else
constexpr int kDefaultSeconds = 120;
#endif

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Reports of stimulation that may still be on, from any thread of the library.
std::atomic<int> gNotOffReports{0};
void CountReports(int level, const char* text, void*) {
  if (level == KV_LOG_ERROR && std::strstr(text, "stimulation may still be on") != nullptr) ++gNotOffReports;
}

// "(e<code>)" after a result that is not 0, for the sequence's log.
std::string Code(int result) { return result == 0 ? std::string() : "(e" + std::to_string(kv_last_error()) + ")"; }

enum class Fault { kNone, kDropWrites, kDropFor, kRepeatEchoes, kDelayEchoes, kSendsFail, kCount };
const char* const kFaultNames[] = {"none", "drop-writes", "drop-writes-for", "repeat-echoes", "delay-echoes", "sends-fail"};

class StimRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kivo_test::NetNsUnavailable() != nullptr) return;
    Simulator::Options options;
    // One front end at the instrument's own rate: its clock ticks every 33 us, as the
    // instrument's does, so that reports are ordered by their stamps as on a real link.
    options.instrument.model.frontEnds = 1;
    options.timeScale = 1.0;
    options.tcp = true;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    enable_ = sim_->GlobalStimEnable();
    kv_set_log(CountReports, nullptr);
  }
  void TearDown() override {
    kv_close();
    kv_set_log(nullptr, nullptr);
    if (sim_) sim_->Stop();
  }

  int Truth() {
    const auto value = sim_->PropertyValue(0, enable_);
    return value && value->size() > 4 ? (*value)[4] : -1;
  }
  bool Open(bool tcp) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if ((tcp ? kv_open_tcp() : kv_open()) == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  void ClearFaults() {
    sim_->DropWrites(0, enable_, 0);
    sim_->DropWritesFor(0, enable_, 0ms);
    sim_->RepeatEchoes(0, enable_, 0ms);
    sim_->DelayEchoes(0, enable_, 0ms);
  }

  std::unique_ptr<Simulator> sim_;
  uint16_t enable_ = 0;
};

TEST_F(StimRandom, TheEnableEndsAsTheLastActAskedOrAWarningSaidOtherwise) {
  KIVO_REQUIRE_NETNS();
  const int seconds = EnvInt("KIVO_STIM_RANDOM_SECONDS", kDefaultSeconds);
  const unsigned seed = static_cast<unsigned>(EnvInt("KIVO_STIM_RANDOM_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  std::printf("stim random: seed %u, %d s\n", seed, seconds);
  std::mt19937 rng(seed);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  int sequences = 0, violations = 0, reported = 0, acts = 0;
  int faults[static_cast<int>(Fault::kCount)] = {};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const bool tcp = pick(0, 1) == 1;
    ASSERT_TRUE(Open(tcp)) << kv_last_error_text();
    ASSERT_EQ(Truth(), 0) << "sequence " << sequences << " started with the enable on";
    const int reportsBefore = gNotOffReports.load();
    int want = 0;          // what the user's acts asked for: 0 off, 1 on
    bool unknown = false;  // an act whose outcome is not known (a switch-on not confirmed)
    bool saidNotOff = false;
    int longestMs = 0;
    // Sends fail for a moment: the route comes back on a thread of its own, whatever the
    // acts are doing meanwhile (a reopen's handshake included).
    std::thread routeBack;
    std::string log;

    const int n = pick(1, 6);
    for (int i = 0; i < n; ++i) {
      if (pick(0, 1) == 1) {
        auto f = static_cast<Fault>(pick(1, static_cast<int>(Fault::kCount) - 1));
        if (f == Fault::kSendsFail && tcp) f = Fault::kDropWrites;  // the route is the UDP link's
        ++faults[static_cast<int>(f)];
        log += std::string(kFaultNames[static_cast<int>(f)]) + " ";
        switch (f) {
          case Fault::kDropWrites: sim_->DropWrites(0, enable_, static_cast<unsigned>(pick(1, 3))); break;
          case Fault::kDropFor: sim_->DropWritesFor(0, enable_, std::chrono::milliseconds(pick(100, 900))); break;
          case Fault::kRepeatEchoes: sim_->RepeatEchoes(0, enable_, std::chrono::milliseconds(pick(100, 700))); break;
          case Fault::kDelayEchoes: sim_->DelayEchoes(0, enable_, std::chrono::milliseconds(pick(50, 400))); break;
          case Fault::kSendsFail:
            if (!routeBack.joinable()) {
              routeBack = std::thread([down = std::chrono::milliseconds(pick(100, 600))] {
                const kivo_test::RouteDown route;
                std::this_thread::sleep_for(down);
              });
            }
            break;
          default: break;
        }
      }
      ++acts;
      switch (pick(0, 5)) {
        case 0:
        case 1: {  // a train, armed
          const int tl = pick(20, 300);
          longestMs = std::max(longestMs, tl);
          const std::string text = "Elect=1;TL=" + std::to_string(tl) + ";Freq=200;Dur=0.2;Amp=10;TD=0";
          const int r = kv_stim_train(text.c_str());
          log += "train" + std::to_string(r) + Code(r) + " ";
          if (r == -1 && kv_last_error() == KV_ERR_STIM_NOT_OFF) saidNotOff = true;
          // Sent or not, a train ends with the enable as it was asked before it: on by the
          // user, else off once the train is over.
          break;
        }
        case 2: {
          const int r = kv_stim_enable_set_confirmed(1);
          log += "on" + std::to_string(r) + Code(r) + " ";
          if (r == 0) {
            want = 1;
            unknown = false;
          } else {
            unknown = true;  // it may have arrived
          }
          break;
        }
        case 3: {
          const int r = kv_stim_enable_set_confirmed(0);
          log += "off" + std::to_string(r) + Code(r) + " ";
          want = 0;
          unknown = false;
          if (r != 0 && kv_last_error() == KV_ERR_STIM_NOT_OFF) saidNotOff = true;
          break;
        }
        case 4: {  // the connection ends and a new one starts
          const int r = kv_close();
          log += "close" + std::to_string(r) + Code(r) + " ";
          if (r != 0 && kv_last_error() == KV_ERR_STIM_NOT_OFF) saidNotOff = true;
          want = 0;
          unknown = false;
          ASSERT_TRUE(Open(tcp)) << kv_last_error_text();
          break;
        }
        default:
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
          log += "pause ";
      }
    }
    if (routeBack.joinable()) routeBack.join();
    ClearFaults();
    // Past every re-disable and switch-off deadline; a settled off is seen at once.
    const auto settle = Clock::now() + std::chrono::milliseconds(longestMs + 100 + 2000 + 500);
    while (Clock::now() < settle && !(want == 0 && !unknown && Truth() == 0)) std::this_thread::sleep_for(20ms);
    if (want == 1) std::this_thread::sleep_for(200ms);
    const int truth = Truth();
    saidNotOff = saidNotOff || gNotOffReports.load() != reportsBefore;
    const bool holds = unknown || truth == want || (truth == 1 && saidNotOff);
    if (!holds) {
      ++violations;
      ADD_FAILURE() << "sequence " << sequences << " (" << (tcp ? "tcp" : "udp") << "): " << log << "-> enable "
                    << truth << ", asked " << want;
    }
    if (saidNotOff) ++reported;
    // The end of the connection switches off what it owns.
    const int closed = kv_close();
    const bool closeSaid = closed != 0 && kv_last_error() == KV_ERR_STIM_NOT_OFF;
    if (Truth() != 0) {
      ASSERT_TRUE(closeSaid || gNotOffReports.load() != reportsBefore)
          << "sequence " << sequences << ": on after close, nothing said: " << log;
      // Leave the next sequence an instrument that is off.
      ASSERT_TRUE(Open(false));
      kv_stim_enable_set_confirmed(0);
      kv_close();
    }
    ++sequences;
  }
  std::printf("stim random: %d sequences, %d acts, %d with a switch-off said not confirmed, %d violations; faults:",
              sequences, acts, reported, violations);
  for (int f = 1; f < static_cast<int>(Fault::kCount); ++f) std::printf(" %s %d", kFaultNames[f], faults[f]);
  std::printf("\n");
  EXPECT_EQ(violations, 0);
}

}  // namespace

namespace {

class StimEnds : public StimRandom {
 protected:
  void SetUp() override {
    StimRandom::SetUp();
    if (sim_ != nullptr) ASSERT_TRUE(Open(false)) << kv_last_error_text();
  }
  bool EventuallyOff() {
    for (int i = 0; i < 300 && Truth() != 0; ++i) std::this_thread::sleep_for(10ms);
    return Truth() == 0;
  }
};

// A switch-on whose echo comes after its 1 s time-out: the train is not sent, and the enable
// that reached the instrument is switched off again (it used to stay on).
TEST_F(StimEnds, AnEnableConfirmedTooLateIsSwitchedOffAgain) {
  KIVO_REQUIRE_NETNS();
  sim_->DelayEchoes(0, enable_, 1300ms);
  const size_t trainsBefore = sim_->StimWrites().size();
  EXPECT_EQ(kv_stim_train("Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0"), 3);
  EXPECT_EQ(kv_last_error(), KV_ERR_TIMEOUT);
  EXPECT_TRUE(EventuallyOff());
  size_t trains = 0;
  for (const auto& w : sim_->StimWrites()) trains += w.words.size() > 1;
  EXPECT_EQ(trains, 0u) << trainsBefore;
}

// A close on another thread while a train is being started (its switch-on echo delayed):
// whatever the train's command got to send, the close leaves the enable off.
TEST_F(StimEnds, ACloseWhileATrainStartsLeavesTheEnableOff) {
  KIVO_REQUIRE_NETNS();
  for (const auto closeAfter : {50ms, 250ms, 450ms}) {
    sim_->DelayEchoes(0, enable_, 300ms);
    std::thread train([] { kv_stim_train("Elect=1;TL=300;Freq=200;Dur=0.2;Amp=10;TD=0"); });
    std::this_thread::sleep_for(closeAfter);
    kv_close();
    train.join();
    sim_->DelayEchoes(0, enable_, 0ms);
    EXPECT_TRUE(EventuallyOff()) << closeAfter.count() << " ms";
    ASSERT_TRUE(Open(false)) << kv_last_error_text();
  }
}

// Trains by id reach the electrode of that id: the same stimulation property as the text's
// 1-based "Elect=id+1".
TEST_F(StimEnds, TrainsByIdTakeTheIdsEveryOtherFunctionTakes) {
  KIVO_REQUIRE_NETNS();
  const auto lastTarget = [&] {
    const auto writes = sim_->StimWrites();
    return writes.empty() ? std::pair<int, int>{-1, -1} : std::pair<int, int>{writes.back().module, writes.back().property};
  };
  kv_stim_train_params p{};
  p.frequency_hz = 200;
  p.train_length_ms = 20;
  p.cathodic_duration_ms = p.anodic_duration_ms = 0.2;
  p.cathodic_amplitude = p.anodic_amplitude = 10;
  p.polarity = 1;
  for (const unsigned id : {3u, 20u}) {
    ASSERT_EQ(kv_stim_trains_by_id(&id, &p, 1, 0), 0) << kv_last_error_text();
    std::this_thread::sleep_for(100ms);
    const auto byId = lastTarget();
    const std::string text = "Elect=" + std::to_string(id + 1) + ";TL=20;Freq=200;Dur=0.2;Amp=10;TD=0";
    ASSERT_EQ(kv_stim_string(text.c_str()), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lastTarget(), byId) << id;
    const auto writes = sim_->StimWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 1].words, writes[writes.size() - 2].words) << id;
  }
}

}  // namespace
