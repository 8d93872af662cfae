#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>
#include <vector>

#include "FakeSockets.h"
#ifdef _WIN32
#include "LoopbackSockets.h"
#endif
#include "network/CircularKivoBuffer.h"
#include "network/LinkWait.h"
#include "network/WakeUp.h"
#include "platform/Sockets.h"

namespace Network {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeClient;

bool Readable(int fd) {
  Platform::PollFd p{Platform::ToSocket(fd), POLLIN, 0};
  return Platform::Poll(&p, 1, 0) == 1;
}

// A sender that waits must be woken by a publish, and only a waiting sender costs the
// producer a signal.
TEST(LinkWait, PublishSignalsOnlyAWaitingSender) {
  CircularKivoBuffer ring(1 << 16, "wake");
  test::Produce(ring, 12, 1);
  EXPECT_FALSE(Readable(ring.WakeFd())) << "nobody waits: no signal";
  EXPECT_FALSE(ring.PrepareWait(0)) << "published beyond the sender: do not wait";
  ring.EndWait();
  ASSERT_TRUE(ring.PrepareWait(ring.Committed()));
  EXPECT_FALSE(Readable(ring.WakeFd()));
  test::Produce(ring, 12, 2);
  EXPECT_TRUE(Readable(ring.WakeFd()));
  ring.EndWait();
  EXPECT_FALSE(Readable(ring.WakeFd())) << "the wait consumed the signal";
}

// Each event ends a wait that would otherwise last far longer than the test.
TEST(LinkWait, WakesForPublishStopAndReadableSocket) {
  constexpr auto kLong = std::chrono::milliseconds(20000);
  enum class Event { Publish, Stop, Socket };
  for (const Event event : {Event::Publish, Event::Stop, Event::Socket}) {
    CircularKivoBuffer ring(1 << 16, "wake");
    FakeClient sender(&ring, 1440, 4320, true);
    WakeUp stop, socket;
    LinkWait wait;
    wait.Clear();
    const size_t socketEntry = wait.AddReadable(socket.Fd());
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (event == Event::Publish) test::Produce(ring, 12, 1);
      if (event == Event::Stop) stop.Signal();
      if (event == Event::Socket) socket.Signal();
    });
    const auto start = Clock::now();
    wait.Wait(sender, stop, kLong);
    other.join();
    EXPECT_LT(Clock::now() - start, kLong / 2) << static_cast<int>(event);
    EXPECT_EQ(wait.Ready(socketEntry), event == Event::Socket);
  }
}

// Published packets that the socket can take are sent before any wait; a full socket makes
// the sender wait for room instead of spinning over the same packets.
TEST(LinkWait, PendingPacketsWaitOnlyForAFullSocket) {
  CircularKivoBuffer ring(1 << 16, "wake");
  FakeClient sender(&ring, 1440, 4320, true);
  WakeUp stop;
  LinkWait wait;
  test::Produce(ring, 12, 1);
  wait.Clear();
  auto start = Clock::now();
  wait.Wait(sender, stop, std::chrono::milliseconds(20000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "work waiting: no wait";

#ifdef _WIN32
  // A loopback connection filled to the brim: a socket whose send buffer is full.
  test::StreamPair pair;
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Fill());
  sender.fd = pair.writer;
#else
  // A pipe filled to the brim stands in for a socket whose send buffer is full.
  int full[2];
  ASSERT_EQ(::pipe2(full, O_NONBLOCK), 0);
  const std::vector<uint8_t> chunk(4096, 0);
  while (::write(full[1], chunk.data(), chunk.size()) > 0) {
  }
  sender.fd = full[1];
#endif
  sender.sendResults = {{-1, EAGAIN}};
  sender.Send();
  ASSERT_TRUE(sender.Blocked());
  wait.Clear();
  start = Clock::now();
  wait.Wait(sender, stop, std::chrono::milliseconds(200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150)) << "blocked: waits for room, not for packets";
  sender.fd = 1000;
#ifndef _WIN32
  ::close(full[0]);
  ::close(full[1]);
#endif
}

}  // namespace
}  // namespace Network
