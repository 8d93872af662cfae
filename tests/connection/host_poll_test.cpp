// The host poll of a command's thread: when it calls into the host, what it keeps of what
// the host throws, and that other threads never see it.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "connection/HostPoll.h"

namespace {

using namespace std::chrono_literals;
using kivo::HostPoll;

struct HostInterrupt {  // no std::exception, like a host's own
  int n;
};

TEST(HostPoll, WithoutOneNothingIsPolledAndSleepsAreAsWanted) {
  EXPECT_EQ(HostPoll::Current(), nullptr);
  EXPECT_FALSE(kivo::HostInterrupted());
  EXPECT_FALSE(kivo::HostInterruptPending());
  EXPECT_EQ(kivo::HostPollSleep(250ms), HostPoll::Clock::duration(250ms));
}

TEST(HostPoll, NoSleepOfAWaitOutlastsTheInterval) {
  HostPoll host{HostPoll::Call()};
  EXPECT_EQ(kivo::HostPollSleep(250ms), HostPoll::Clock::duration(HostPoll::kInterval));
  EXPECT_EQ(kivo::HostPollSleep(50ms), HostPoll::Clock::duration(50ms));
  EXPECT_FALSE(kivo::HostInterrupted());  // nothing to call
}

TEST(HostPoll, PollsAtItsIntervalAndKeepsTheFirstThingTheHostThrows) {
  int calls = 0;
  HostPoll host([&] { ++calls; }, 1h);
  EXPECT_EQ(HostPoll::Current(), &host);
  EXPECT_EQ(kivo::HostPollSleep(250ms), HostPoll::Clock::duration(250ms));
  EXPECT_FALSE(kivo::HostInterrupted());
  EXPECT_EQ(calls, 0);  // its interval has not passed since it was installed

  // A progress line's call into the host throws: kept, and every wait is interrupted from
  // now on without calling the host again. A later throw does not replace the first.
  EXPECT_TRUE(host.Run([] {}));
  EXPECT_FALSE(host.Run([] { throw HostInterrupt{1}; }));
  EXPECT_FALSE(host.Run([] { throw std::runtime_error("second"); }));
  EXPECT_TRUE(kivo::HostInterrupted());
  EXPECT_TRUE(kivo::HostInterruptPending());
  EXPECT_EQ(calls, 0);
  std::exception_ptr kept = host.Take();
  ASSERT_NE(kept, nullptr);
  try {
    std::rethrow_exception(kept);
  } catch (const HostInterrupt& e) {
    EXPECT_EQ(e.n, 1);
  }
  EXPECT_EQ(host.Take(), nullptr);

  // Another thread waits as if there were none.
  bool elsewhere = true;
  std::thread([&] { elsewhere = kivo::HostInterrupted() || HostPoll::Current() != nullptr; }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(HostPoll, ZeroIntervalPollsAtEveryCheckAndInnerOnesRestoreTheOuter) {
  int calls = 0;
  HostPoll outer([&] { ++calls; }, 0ms);
  {
    HostPoll inner([] { throw HostInterrupt{2}; }, 0ms);
    EXPECT_EQ(kivo::HostPollSleep(250ms), HostPoll::Clock::duration(1ms));  // never a spin
    EXPECT_TRUE(kivo::HostInterrupted());
    EXPECT_FALSE(outer.Interrupted());
  }
  EXPECT_EQ(HostPoll::Current(), &outer);
  EXPECT_FALSE(kivo::HostInterrupted());
  EXPECT_FALSE(kivo::HostInterrupted());
  EXPECT_EQ(calls, 2);
}

}  // namespace
