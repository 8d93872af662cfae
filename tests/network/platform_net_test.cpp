// The platform layer on the system it was built for (Linux, or Windows under Wine): the
// socket library's start and release, the wake-up, the receive buffers the links ask for,
// a burst of datagrams read in one go, and the thread levels. In a private namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "NetNs.h"
#include "network/IOClient.h"
#include "network/SocketUtil.h"
#include "network/CircularKivoBuffer.h"
#include "network/UDPNetwork.h"
#include "network/WakeUp.h"
#include "platform/Sockets.h"
#include "platform/Thread.h"

namespace Network {
namespace {

using Clock = std::chrono::steady_clock;

bool Readable(int fd, int timeoutMs = 0) {
  Platform::PollFd p{Platform::ToSocket(fd), POLLIN, 0};
  return Platform::Poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Holders pair up: the library stays while any holder does, and (on Windows) goes with the
// last one, after which no socket can be made until it is started again.
TEST(PlatformSockets, LibraryStartsOnceAndReleasesWithTheLastHolder) {
  KIVO_REQUIRE_NETNS();
  const int before = Platform::SocketLibraryUsers();
  {
    Platform::SocketLibrary outer;
    ASSERT_TRUE(outer.Ok());
    {
      Platform::SocketLibrary inner;
      ASSERT_TRUE(inner.Ok());
#ifdef _WIN32
      EXPECT_EQ(Platform::SocketLibraryUsers(), before + 2);
#endif
    }
    const int fd = CreateUDPSocket();
    EXPECT_GE(fd, 0) << "one holder left: sockets still work";
    if (fd >= 0) Platform::CloseSocket(fd);
  }
  EXPECT_EQ(Platform::SocketLibraryUsers(), before);
#ifdef _WIN32
  if (before == 0) {
    EXPECT_LT(CreateUDPSocket(), 0) << "released: Winsock refuses sockets";
    EXPECT_EQ(Platform::LastSocketError(), WSANOTINITIALISED);
  }
#endif
}

// A link holds the library for its whole life, sockets included.
TEST(PlatformSockets, LinkHoldsTheLibrary) {
  KIVO_REQUIRE_NETNS();
  const int before = Platform::SocketLibraryUsers();
  {
    CircularKivoBuffer ring(4096, "ring");
    struct Link : UDPNetwork {
      using UDPNetwork::UDPNetwork;
      void ServerMain(uint16_t, uint16_t, const std::string&, bool) override {}
    } link(ring);
#ifdef _WIN32
    EXPECT_EQ(Platform::SocketLibraryUsers(), before + 1);
#endif
    const int fd = UDPNetwork::OpenSocket(true);
    EXPECT_GE(fd, 0);
    if (fd >= 0) Platform::CloseSocket(fd);
  }
  EXPECT_EQ(Platform::SocketLibraryUsers(), before);
}

// Signals coalesce until cleared; a signal from another thread ends a long wait at once.
TEST(PlatformWakeUp, SignalWakesAWaitAndClearConsumesEverySignal) {
  KIVO_REQUIRE_NETNS();
  WakeUp wake;
  ASSERT_GE(wake.Fd(), 0);
  EXPECT_FALSE(Readable(wake.Fd()));
  for (int i = 0; i < 100; ++i) wake.Signal();
  EXPECT_TRUE(Readable(wake.Fd()));
  wake.Clear();
  EXPECT_FALSE(Readable(wake.Fd())) << "one Clear consumes them all";
  wake.Clear();  // nothing to consume: returns at once

  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(Readable(wake.Fd(), 20000));
  other.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  wake.Clear();
}

// A wait over closed entries only (a link whose sockets are gone) waits out its time.
TEST(PlatformWakeUp, PollSkipsClosedEntries) {
  KIVO_REQUIRE_NETNS();
  WakeUp wake;
  wake.Signal();
  Platform::PollFd fds[2] = {{Platform::ToSocket(-1), POLLIN, 0}, {Platform::ToSocket(wake.Fd()), POLLIN, 0}};
  EXPECT_EQ(Platform::Poll(fds, 2, 1000), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
  const auto start = Clock::now();
  EXPECT_EQ(Platform::Poll(fds, 1, 30), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

// The link's receive socket asks for 8 MiB; what the system granted is read back and is
// what it reports.
TEST(PlatformSockets, ReceiveBufferGrantedIsReported) {
  KIVO_REQUIRE_NETNS();
  Platform::SocketLibrary library;
  const int fd = UDPNetwork::OpenSocket(true);
  ASSERT_GE(fd, 0);
  const int granted = CheckRecvBuf(fd, UDPNetwork::kSocketRecvBuf);
  int reported = 0;
  ASSERT_EQ(Platform::GetSockOptInt(fd, SOL_SOCKET, SO_RCVBUF, &reported), 0);
  EXPECT_EQ(granted, UsableBufferBytes(reported));
  // Root in the namespace may force the size past the kernel's cap; Winsock grants it.
  EXPECT_GE(granted, UDPNetwork::kSocketRecvBuf);
  RecordProperty("receive_buffer_granted", granted);
  Platform::CloseSocket(fd);
}

// A burst of datagrams, some longer than a slot: one RecvMany reads as many as there are
// slots (recvmmsg, or a loop of reads where there is none), in order and marked when cut;
// the next calls read the rest; an empty socket reads as would-block.
TEST(PlatformSockets, RecvManyDrainsABurstInOrder) {
  KIVO_REQUIRE_NETNS();
  Platform::SocketLibrary library;
  const int rx = test::BoundUdp();
  const int tx = test::BoundUdp();
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  ASSERT_EQ(Platform::SetNonblocking(rx), 0);
  constexpr size_t kSlot = 64;
  constexpr int kBurst = 40;
  const sockaddr_in to = test::Loopback(test::LocalPort(rx));
  for (int i = 0; i < kBurst; ++i) {
    std::vector<char> d(i % 10 == 9 ? kSlot + 20 : 8 + i, static_cast<char>(i));
    ASSERT_EQ(::sendto(Platform::ToSocket(tx), d.data(), static_cast<Platform::IoLength>(d.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<int>(d.size()));
  }
  ASSERT_TRUE(Readable(rx, 2000));

  SocketData socket;
  socket.fd = rx;
  std::vector<uint8_t> slots(kSlot * IOClient::kRecvBatch);
  SocketData::Datagram got[IOClient::kRecvBatch];
  int next = 0;
  int calls = 0;
  while (next < kBurst && calls < 100) {
    ++calls;
    const int n = socket.RecvMany(slots.data(), kSlot, got, IOClient::kRecvBatch);
    if (n < 0) {
      ASSERT_TRUE(LastErrorWouldBlock());
      Readable(rx, 100);
      continue;
    }
    if (calls == 1) EXPECT_EQ(n, static_cast<int>(IOClient::kRecvBatch)) << "a full batch in one call";
    for (int k = 0; k < n; ++k, ++next) {
      const bool longer = next % 10 == 9;
      EXPECT_EQ(got[k].truncated, longer) << next;
      if (!longer) EXPECT_EQ(got[k].length, static_cast<size_t>(8 + next)) << next;
      EXPECT_EQ(slots[k * kSlot], static_cast<uint8_t>(next)) << "in order";
    }
  }
  EXPECT_EQ(next, kBurst);
  EXPECT_LE(calls, 5);
  EXPECT_LT(socket.RecvMany(slots.data(), kSlot, got, IOClient::kRecvBatch), 0);
  EXPECT_TRUE(LastErrorWouldBlock());
  Platform::CloseSocket(tx);
}

// The six levels map to the platform's thread priorities and read back as set.
TEST(PlatformThread, SixLevelsSetAndReadBack) {
  const int self = Platform::CurrentThreadId();
#ifdef _WIN32
  ASSERT_GT(self, 0);
  std::thread worker([] {
    const int id = Platform::CurrentThreadId();
    for (int level = 0; level < Platform::kThreadLevels; ++level) {
      EXPECT_TRUE(Platform::SetThreadLevel(id, static_cast<Platform::ThreadLevel>(level))) << level;
      EXPECT_EQ(Platform::GetThreadLevel(id), level);
    }
  });
  worker.join();
  EXPECT_EQ(Platform::ThreadLevelValue(Platform::kLevelHighest), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(Platform::ThreadLevelValue(Platform::kLevelTimeCritical), THREAD_PRIORITY_TIME_CRITICAL);
#else
  EXPECT_NE(self, 0);
  EXPECT_FALSE(Platform::SetThreadLevel(self, Platform::kLevelNormal)) << "no levels on POSIX threads";
#endif
  EXPECT_EQ(Platform::GetThreadLevel(-1), -1);
}

}  // namespace
}  // namespace Network
