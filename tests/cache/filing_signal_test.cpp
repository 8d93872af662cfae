// The wake-up of waits for answers: a wait ends when the receive thread files what it waits
// for, not at a later step; a filing between a wait's look and its sleep is never lost; a
// close ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cache/FilingSignal.h"
#include "cache/KivoCache.h"
#include "protocol/KivoPacket.h"
#include "sim/InstrumentModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A writer files values one by one; a reader waits for each in turn with a recheck far
// longer than the test, so only the wake-ups can end its waits. A lost wake-up hangs the
// reader until the budget and fails the test.
TEST(FilingSignal, NoWakeUpIsLostBetweenLookAndSleep) {
  FilingSignal signal;
  std::mutex mutex;  // the "cache lock" the looks and the filings take
  int filed = 0;
  constexpr int kValues = 2000;
  std::atomic<int> waitsDone{0};
  std::thread reader([&] {
    for (int want = 1; want <= kValues; ++want) {
      const WaitEnd end = WaitForFiling(
          signal, 20s,
          [&] {
            const std::lock_guard<std::mutex> hold(mutex);
            return filed >= want;
          },
          10min);
      if (end != WaitEnd::Done) return;
      waitsDone.fetch_add(1);
    }
  });
  std::thread writer([&] {
    for (int v = 1; v <= kValues; ++v) {
      {
        const std::lock_guard<std::mutex> hold(mutex);
        filed = v;
      }
      signal.Filed();
      if (v % 64 == 0) std::this_thread::yield();
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(waitsDone.load(), kValues);
}

TEST(FilingSignal, TimeOutAndClose) {
  FilingSignal signal;
  // Nothing filed: the wait ends at its budget, not before.
  const auto start = Clock::now();
  EXPECT_EQ(WaitForFiling(signal, 200ms, [] { return false; }), WaitEnd::TimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);
  // A budget of zero checks nothing.
  int checks = 0;
  EXPECT_EQ(WaitForFiling(signal, 0ms, [&] { return ++checks > 0; }), WaitEnd::TimedOut);
  EXPECT_EQ(checks, 0);
  // A close wakes a wait that would otherwise sleep for minutes, and every later one.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    signal.Close();
  });
  const auto before = Clock::now();
  EXPECT_EQ(WaitForFiling(signal, 10min, [] { return false; }, 10min), WaitEnd::Closed);
  EXPECT_LT(Clock::now() - before, 60s);
  closer.join();
  EXPECT_EQ(WaitForFiling(signal, 10min, [] { return false; }), WaitEnd::Closed);
}

// The cache signals after filing a configuration packet, and only then.
TEST(FilingSignal, TheCacheSignalsConfigurationItFiles) {
  KivoCache cache;
  kivo::sim::InstrumentModel model{[] {
    kivo::sim::InstrumentModel::Options o;
    o.frontEnds = 1;
    return o;
  }()};
  const auto config = model.ConfigPackets(1);
  ASSERT_FALSE(config.empty());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    woke = WaitForFiling(cache.Filings(), 10min, [&] { return cache.HaveModules(); }, 10min) == WaitEnd::Done;
  });
  for (const auto& bytes : config) {
    const kivo::KivoPacket packet(bytes.data(), bytes.size());
    cache.ProcKivoPacket(&packet);
  }
  waiter.join();
  EXPECT_TRUE(woke.load());
}

}  // namespace
