/*
 * Runs the UDP link in a private network namespace against plain UDP sockets standing in for the
 * instrument. It checks where configuration datagrams go, how received datagrams become packets,
 * when the link's thread runs and ends, how shutdown behaves under traffic, how send failures are
 * counted and lose the link, and how the socket layer counts dropped datagrams and sizes its
 * receive buffer. Peer plays the instrument, and Recorder keeps what the receiver is handed.
 * Publish feeds the one process-wide configuration ring that every link here sends from.
 * RunningLink starts a link, waits for its loop to run, and shuts it down when destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "RouteDown.h"
#include "TestSockets.h"
#include "network/ConfigBuffer.h"
#include "network/IOClient.h"
#include "network/LinkCounters.h"
#include "network/LinkErrors.h"
#include "network/NetworkState.h"
#include "network/SocketUtil.h"
#include "network/UDPOperNetwork.h"

namespace Network {
namespace {

using Clock = std::chrono::steady_clock;

// Checks pred every 2 ms and gives up with false once the limit has passed; pred is always
// evaluated at least once, so even a zero limit sees a condition that already holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A plain UDP socket standing in for the instrument.
class Peer {
 public:
  // SO_REUSEADDR lets two peers share one port (both DefaultSends peers bind 2047). Port 0 leaves
  // the choice of port to the system, for peers that only send. bound_ stays false when the bind
  // fails.
  Peer(const char* address, uint16_t port, bool reuse = true) {
    fd_ = test::Socket(SOCK_DGRAM);
    if (reuse) test::SetOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
    test::SetOpt(fd_, SOL_SOCKET, SO_BROADCAST, 1);
    bound_ = test::Bind(fd_, test::Address(address, port)) == 0;
  }
  ~Peer() { test::CloseFd(fd_); }
  bool bound() const { return bound_; }

  // One datagram, or empty after the time-out.
  std::vector<uint8_t> Recv(int timeoutMs = 2000) {
    // A time-out, a receive error and an empty datagram all give an empty vector, so callers that
    // expect silence simply test for empty.
    if (test::PollIn(fd_, timeoutMs) <= 0) return {};
    // 65536 bytes is larger than any UDP datagram, so nothing received here is cut short.
    std::vector<uint8_t> buf(65536);
    const int64_t n = test::Recv(fd_, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  void SendTo(const char* address, uint16_t port, const std::vector<uint8_t>& bytes) {
    test::SendTo(fd_, bytes.data(), bytes.size(), test::Address(address, port));
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Keeps copies of every packet and the size of every batch.
class Recorder : public kivo::KivoPacketReceiver {
 public:
  void ProcKivoPacket(const kivo::KivoPacket* p) override {
    // The link's thread appends while the test thread reads through Count() or the fields, so
    // every access goes through this mutex.
    std::lock_guard<std::mutex> g(m);
    packets.emplace_back(p->Bytes().data(), p->Bytes().data() + p->ByteLength());
  }
  // The lock is dropped before forwarding because ProcKivoPacket takes the same non-recursive
  // mutex.
  void ProcKivoPackets(const kivo::KivoPacket* p, size_t n) override {
    {
      std::lock_guard<std::mutex> g(m);
      batches.push_back(n);
    }
    KivoPacketReceiver::ProcKivoPackets(p, n);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return packets.size();
  }
  std::mutex m;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<size_t> batches;
};

// Needs bytes of at least 1. The first byte is the size divided by four, for example 76 bytes
// gives 19 and 1000 gives 250, and the rest is the fill that tells packets apart.
std::vector<uint8_t> Packet(size_t bytes, uint8_t fill) {
  std::vector<uint8_t> p(bytes, fill);
  p[0] = static_cast<uint8_t>(bytes / 4);
  return p;
}

// The configuration ring the links of these tests send from (a session owns one each).
ConfigRing& TestRing() {
  // A function-local static is built on first use and shared by every link and publisher in the
  // process.
  static ConfigRing ring;
  return ring;
}

// All packets go into one operation and leave with a single SendConfigPacket. A failed ASSERT here
// returns only from Publish, not from the calling test.
void Publish(const std::vector<std::vector<uint8_t>>& packets) {
  ConfigPacketOperation op(TestRing());
  ASSERT_TRUE(op.ok());
  for (const auto& p : packets) std::memcpy(op.NewConfigPacket(p.size()), p.data(), p.size());
  op.SendConfigPacket();
}

// Starts a link and waits until its loop runs.
struct RunningLink {
  explicit RunningLink(kivo::KivoPacketReceiver* r, const std::string& address = "") : link(r, address, TestRing()) {
    // StartUp can succeed even when the loop never runs (see the undotted address test), so
    // running is judged separately by waiting for kLinkRunning.
    EXPECT_TRUE(link.StartUp());
    running = WaitFor([this] { return link.RunState() == kLinkRunning; });
  }
  ~RunningLink() {
    link.Shutdown();
    // The state is stored after Shutdown so that a test destroying the link through a unique_ptr
    // can still see how it ended.
    if (stateAfterShutdown != nullptr) *stateAfterShutdown = link.RunState();
  }
  int* stateAfterShutdown = nullptr;
  UDPOperNetwork link;
  bool running = false;
};

TEST(UDPLink, DefaultSendsBroadcastDatagramsToPort2047) {
  KIVO_REQUIRE_NETNS();
  // The two peers share port 2047 through SO_REUSEADDR, and each gets its own copy of every
  // broadcast.
  Peer broadcastOnly("192.168.42.255", 2047);  // receives broadcasts to that address only
  Peer any("0.0.0.0", 2047);
  ASSERT_TRUE(broadcastOnly.bound() && any.bound());
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  EXPECT_EQ(l.link.Address(), "192.168.42.255");
  Publish({Packet(1000, 1), Packet(1000, 2)});  // 2000 > 1440: one packet per datagram
  // Each peer sees the datagrams in the order they were published.
  EXPECT_EQ(broadcastOnly.Recv(), Packet(1000, 1));
  EXPECT_EQ(broadcastOnly.Recv(), Packet(1000, 2));
  EXPECT_EQ(any.Recv(), Packet(1000, 1));
  EXPECT_EQ(any.Recv(), Packet(1000, 2));
}

TEST(UDPLink, GivenAddressGetsTheDatagramsAlone) {
  KIVO_REQUIRE_NETNS();
  Peer target("192.168.43.1", 2047);
  Peer broadcastOnly("192.168.42.255", 2047);
  ASSERT_TRUE(target.bound() && broadcastOnly.bound());
  Recorder r;
  RunningLink l(&r, "192.168.43.1");
  ASSERT_TRUE(l.running);
  const auto request = std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0xFF, 0xFF};
  Publish({request});
  EXPECT_EQ(target.Recv(), request);
  EXPECT_TRUE(broadcastOnly.Recv(200).empty());
}

TEST(UDPLink, AddressThatIsNotDottedIPv4NeverStarts) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  UDPOperNetwork link(&r, "192.168.42.x", TestRing());
  // Starting only launches the thread; the bad address then keeps the loop from ever reaching
  // kLinkRunning within the 300 ms below.
  ASSERT_TRUE(link.StartUp());
  EXPECT_FALSE(WaitFor([&] { return link.RunState() == kLinkRunning; }, std::chrono::milliseconds(300)));
  link.Shutdown();
}

// The thread's id is offered only while the thread runs: once it has ended (stopped, or
// on its own after a failed start) the system may give the id to another thread.
TEST(UDPLink, NetworkThreadIdOnlyWhileTheThreadRuns) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  {
    UDPOperNetwork link(&r, "", TestRing());
    ASSERT_TRUE(link.StartUp());
    ASSERT_TRUE(WaitFor([&] { return link.RunState() == kLinkRunning; }));
    int seen = -1;
    // While the thread runs, the callback gets its id, which must be positive and match
    // NetworkThreadId().
    EXPECT_TRUE(link.WithNetworkThread([&seen](int id) { seen = id; }));
    EXPECT_GT(seen, 0);
    EXPECT_EQ(link.NetworkThreadId(), seen);
    link.Shutdown();
    EXPECT_EQ(link.NetworkThreadId(), -1);
    EXPECT_FALSE(link.WithNetworkThread([](int) { ADD_FAILURE() << "acted on an ended thread"; }));
  }
  UDPOperNetwork failed(&r, "192.168.42.x", TestRing());  // its thread ends by itself
  ASSERT_TRUE(failed.StartUp());
  // The failed link's thread ends on its own at an unknown moment, so the test waits for
  // WithNetworkThread to start refusing.
  EXPECT_TRUE(WaitFor([&] { return !failed.WithNetworkThread([](int) {}); }));
  EXPECT_EQ(failed.NetworkThreadId(), -1);
  failed.Shutdown();
}

TEST(UDPLink, DatagramOfThreePacketsGivesThreeCallsInOrder) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  // Bound to the namespace address with a system-chosen port, this peer sends to the link's
  // receive port 2046.
  Peer instrument("192.168.42.1", 0);
  const auto a = Packet(12, 0xA), b = Packet(76, 0xB), c = Packet(20, 0xC);
  std::vector<uint8_t> datagram = a;
  datagram.insert(datagram.end(), b.begin(), b.end());
  datagram.insert(datagram.end(), c.begin(), c.end());
  // Read as a difference, because the counter may already hold packets from earlier traffic.
  const uint64_t before = l.link.Counters().packetsReceived;
  instrument.SendTo("192.168.42.1", 2046, datagram);
  ASSERT_TRUE(WaitFor([&] { return r.Count() == 3; }));
  std::lock_guard<std::mutex> g(r.m);
  EXPECT_EQ(r.packets, (std::vector<std::vector<uint8_t>>{a, b, c}));
  // The 12, 76 and 20-byte packets of the one datagram reach the receiver in a single batch of
  // three, in order.
  EXPECT_EQ(r.batches, std::vector<size_t>{3});
  EXPECT_EQ(l.link.Counters().packetsReceived - before, 3u);
}

TEST(UDPLink, PacketSplitAcrossDatagramsIsJoined) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  Peer instrument("127.0.0.1", 0);
  const auto p = Packet(76, 0x7);
  // The first datagram carries 30 of the 76 bytes; no packet may appear until the other 46 arrive
  // and complete it.
  instrument.SendTo("127.0.0.1", 2046, {p.begin(), p.begin() + 30});
  instrument.SendTo("127.0.0.1", 2046, {p.begin() + 30, p.end()});
  ASSERT_TRUE(WaitFor([&] { return r.Count() == 1; }));
  std::lock_guard<std::mutex> g(r.m);
  EXPECT_EQ(r.packets[0], p);
}

// Datagrams that queue up faster than the link files them are read many at a time; every
// packet still reaches the receiver once and in order, and datagrams read ahead are filed
// without waiting for more to arrive.
TEST(UDPLink, DatagramsReadInBatchesArriveInOrder) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  Peer instrument("127.0.0.1", 0);
  constexpr int kDatagrams = 300;
  for (int i = 0; i < kDatagrams; ++i) {
    auto a = Packet(16, 0), b = Packet(16, 0);
    // Bytes 12 and 13 carry a little-endian sequence number, two per datagram; for example i = 200
    // gives 400 and 401, stored as 0x90 0x01 and 0x91 0x01.
    a[12] = static_cast<uint8_t>(2 * i), a[13] = static_cast<uint8_t>((2 * i) >> 8);
    b[12] = static_cast<uint8_t>(2 * i + 1), b[13] = static_cast<uint8_t>((2 * i + 1) >> 8);
    a.insert(a.end(), b.begin(), b.end());
    instrument.SendTo("127.0.0.1", 2046, a);
  }
  ASSERT_TRUE(WaitFor([&] { return r.Count() == 2 * kDatagrams; })) << r.Count();
  std::lock_guard<std::mutex> g(r.m);
  // Each packet's number must equal its position, so a lost, repeated or reordered packet fails at
  // the first place it shows.
  for (int i = 0; i < 2 * kDatagrams; ++i) ASSERT_EQ(r.packets[i][12] | r.packets[i][13] << 8, i);
}

// CPU seconds this process has used.
double ProcessCpu() {
  // Process CPU time covers all threads, including the link's, as seconds plus nanoseconds over
  // 1e9.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// An idle link sleeps in its wait: it must not burn a core while nothing arrives, and a
// packet published meanwhile still leaves.
TEST(UDPLink, IdleLinkSleepsAndStillSends) {
  KIVO_REQUIRE_NETNS();
  Peer target("127.0.0.1", 2047);
  ASSERT_TRUE(target.bound());
  Recorder r;
  RunningLink l(&r, "127.0.0.1");
  ASSERT_TRUE(l.running);
  const double before = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The 0.25 s bound is half the 0.5 s slept, well below the full half second a busy loop would
  // use.
  EXPECT_LT(ProcessCpu() - before, 0.25) << "a spinning thread would use the whole half second";
  const auto request = std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0xFF, 0xFF};
  Publish({request});
  EXPECT_EQ(target.Recv(), request);
}

// Datagrams that trickle in are each handed over as they arrive, with nobody waiting for
// an answer and nothing sent: the link holds nothing back in its socket.
TEST(UDPLink, TricklingDatagramsAreReadAsTheyArrive) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  auto link = std::make_unique<UDPOperNetwork>(&r, "127.0.0.1", TestRing());
  ASSERT_TRUE(link->StartUp());
  ASSERT_TRUE(WaitFor([&] { return link->RunState() == kLinkRunning; }));
  Peer instrument("127.0.0.1", 0);
  for (int i = 0; i < 6; ++i) {
    auto p = Packet(16, 0);
    p[12] = static_cast<uint8_t>(i);
    instrument.SendTo("127.0.0.1", 2046, p);
    // Each datagram has to arrive before the next one is sent, so a link that held datagrams back
    // waiting for a fuller batch would time out here.
    ASSERT_TRUE(WaitFor([&] { return r.Count() == static_cast<size_t>(i) + 1; })) << "datagram " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Destroying the link first stops its thread, so the packet list can no longer grow while it is
  // checked.
  link.reset();
  std::lock_guard<std::mutex> g(r.m);
  ASSERT_EQ(r.packets.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.packets[i][12], i);
}

TEST(UDPLink, Port2046TakenWithoutReuseMeansNoStart) {
  KIVO_REQUIRE_NETNS();
  // Bound without SO_REUSEADDR, the squatter keeps the link from getting port 2046, and its loop
  // never starts.
  Peer squatter("0.0.0.0", 2046, /*reuse=*/false);
  ASSERT_TRUE(squatter.bound());
  Recorder r;
  UDPOperNetwork link(&r, "", TestRing());
  ASSERT_TRUE(link.StartUp());
  EXPECT_FALSE(WaitFor([&] { return link.RunState() != kLinkNotRun; }, std::chrono::milliseconds(500)));
  // Shutdown on a thread that has already ended is still expected to return and leave kLinkNotRun.
  link.Shutdown();  // the thread already ended; joining it is fine
  EXPECT_EQ(link.RunState(), kLinkNotRun);
}

TEST(UDPLink, ShutdownReturnsAfterStateTwoWithTrafficFlowing) {
  KIVO_REQUIRE_NETNS();
  Recorder r;
  // Held by unique_ptr so that reset() below runs Shutdown and the destructor while traffic is
  // flowing.
  auto l = std::make_unique<RunningLink>(&r);
  ASSERT_TRUE(l->running);
  int ended = kLinkNotRun;
  l->stateAfterShutdown = &ended;
  std::atomic<bool> flowing{true};
  std::thread instrument([&] {
    Peer p("127.0.0.1", 0);
    std::vector<uint8_t> datagram;
    for (int i = 0; i < 18; ++i) {
      const auto pk = Packet(76, static_cast<uint8_t>(i));
      datagram.insert(datagram.end(), pk.begin(), pk.end());
    }
    // 18 packets of 76 bytes make a 1368-byte datagram, just under 1440; the 200000 cap stops the
    // sender even if flowing is never cleared.
    for (int i = 0; flowing && i < 200000; ++i) p.SendTo("127.0.0.1", 2046, datagram);
  });
  // The config writer starts only after the receive path is proven busy, so both directions carry
  // traffic when the shutdown begins.
  ASSERT_TRUE(WaitFor([&] { return r.Count() > 1000; }));
  std::thread configWriter([&] {
    while (flowing) Publish({Packet(40, 3)});
  });
  const auto start = Clock::now();
  l.reset();  // Shutdown and destroy while both directions carry traffic
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ended, kLinkEnded);
  flowing = false;
  instrument.join();
  configWriter.join();
}

TEST(UDPLink, ShutdownRefusesToRunOnTheNetworkThread) {
  KIVO_REQUIRE_NETNS();
  struct SelfStopper : kivo::KivoPacketReceiver {
    // This runs on the link's own thread, where Shutdown is expected to throw std::system_error;
    // catching it lets the callback return normally.
    void ProcKivoPacket(const kivo::KivoPacket*) override {
      try {
        link->Shutdown();
      } catch (const std::system_error&) {
        refused = true;
      }
    }
    UDPOperNetwork* link = nullptr;
    std::atomic<bool> refused{false};
  } stopper;
  RunningLink l(&stopper);
  ASSERT_TRUE(l.running);
  // Safe to set this late, since nothing is sent to the link until the next line.
  stopper.link = &l.link;
  Peer("127.0.0.1", 0).SendTo("127.0.0.1", 2046, Packet(12, 1));
  EXPECT_TRUE(WaitFor([&] { return stopper.refused.load(); }));
  EXPECT_EQ(l.link.RunState(), kLinkRunning) << "the link keeps running";
  UDPOperNetwork idle(&stopper, "", TestRing());
  // A link that was never started has no thread to join, and Shutdown throws for that too.
  EXPECT_THROW(idle.Shutdown(), std::system_error) << "no thread";
}

// Publishes one packet and waits until the link has tried to send it and failed (each
// packet its own datagram, so each failure is one).
bool PublishAndSeeItFail(UDPOperNetwork& link, uint8_t fill) {
  // The count is read before publishing, so the wait looks for exactly one more failure.
  const uint64_t before = link.Errors().sends.count;
  Publish({Packet(12, fill)});
  return WaitFor([&] { return link.Errors().sends.count == before + 1; });
}

// A route to the instrument that goes for a moment costs the datagrams sent meanwhile, each
// counted with its error; the socket stays and the next datagram reaches the instrument.
TEST(UDPLinkErrors, SendsFailingForAMomentAreCountedAndTheLinkCarriesOn) {
  KIVO_REQUIRE_NETNS();
  Peer instrument("0.0.0.0", 2047);
  ASSERT_TRUE(instrument.bound());
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  {
    kivo_test::RouteDown route;
    if (!route.Down()) GTEST_SKIP() << "routes cannot be changed here";
    for (uint8_t fill = 1; fill <= 5; ++fill) {
      ASSERT_TRUE(PublishAndSeeItFail(l.link, fill)) << fill;
      // With 60 ms gaps, the five failures span at least 240 ms, which the sendsFailingMs check of
      // 200 ms below relies on.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }
  const LinkErrorFigures during = l.link.Errors();
  EXPECT_EQ(during.sends.count, 5u);
  EXPECT_EQ(during.sends.lastError, EHOSTUNREACH);
  EXPECT_EQ(SocketErrorText(during.sends.lastError), "No route to host");
  EXPECT_GE(during.sendsFailingMs, 200);
  // Failures lasting about 300 ms stay far below the 2 s that would lose the link.
  EXPECT_EQ(l.link.LostReason(), "") << "300 ms is not a lost link";

  Publish({Packet(12, 6)});
  EXPECT_EQ(instrument.Recv(), Packet(12, 6)) << "the first datagram through is the one sent after the route came back";
  EXPECT_TRUE(WaitFor([&] { return l.link.Errors().sendsFailingMs == 0; })) << "a send that went ends the failing";
  // A send that succeeds resets the failing time but adds nothing to the failure count.
  EXPECT_EQ(l.link.Errors().sends.count, 5u);
}

// Sends that fail for 2 s lose the link, with the reason. Its thread goes on: what is sent
// once the route is back (a closing session's switch-off) still reaches the instrument.
TEST(UDPLinkErrors, SendsFailingForTwoSecondsLoseTheLinkWhichStillSendsLater) {
  KIVO_REQUIRE_NETNS();
  Peer instrument("0.0.0.0", 2047);
  ASSERT_TRUE(instrument.bound());
  Recorder r;
  RunningLink l(&r);
  ASSERT_TRUE(l.running);
  kivo_test::RouteDown route;
  if (!route.Down()) GTEST_SKIP() << "routes cannot be changed here";
  const auto start = Clock::now();
  // Each round waits for one failure and then sleeps 100 ms, so roughly 20 rounds pass before the
  // 2 s limit. The 4 s bound ends the loop if the link is never reported lost.
  for (uint8_t fill = 1; l.link.LostReason().empty() && Clock::now() - start < std::chrono::seconds(4); ++fill) {
    ASSERT_TRUE(PublishAndSeeItFail(l.link, fill));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(l.link.LostReason(), "sends failing for 2 s: No route to host");
  EXPECT_GE(Clock::now() - start, LinkErrors::kSendsFailingLimit);
  EXPECT_GE(l.link.Errors().sendsFailingMs, 2000);

  // The route object lives until the end of the test, so the route is brought back explicitly
  // before the last send.
  route.Restore();
  Publish({Packet(12, 0xEE)});
  EXPECT_EQ(instrument.Recv(), Packet(12, 0xEE));
  EXPECT_EQ(l.link.RunState(), kLinkRunning);
  EXPECT_EQ(l.link.LostReason(), "sends failing for 2 s: No route to host") << "lost stays lost";
}

TEST(IOClientSocket, KernelDropsAreCounted) {
  KIVO_REQUIRE_NETNS();
#ifndef SO_RXQ_OVFL
  // Without SO_RXQ_OVFL the socket cannot report how many datagrams the kernel dropped.
  GTEST_SKIP() << "the platform does not report kernel drops with the datagrams";
#endif
  IOClient client(nullptr, 1440, 4320);
  LinkCounterState counters;
  client.counters = &counters;
  int fd = CreateUDPSocket();
  ASSERT_GE(fd, 0);
  // A 4096-byte receive buffer holds only a few 1000-byte datagrams, so most of the 200 sent below
  // are dropped by the kernel.
  fd = SetOptNonblock(SetOptRecvBuf(fd, 4096));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetOptReportDrops(fd));
  SetSocketData(client, fd, 2100, "127.0.0.1");
  ASSERT_EQ(Bind(client), 0);
  Peer sender("127.0.0.1", 0);
  for (int i = 0; i < 200; ++i) sender.SendTo("127.0.0.1", 2100, Packet(1000, 1));
  const uint64_t before = counters.Read().kernelDrops;
  // The drop count travels with datagrams queued after the drops: drain, then one more.
  for (int i = 0; i < 200; ++i) {
    ASSERT_GE(client.RecvFromNetwork(1440), 0);
    // Emptying the client's buffer after each read leaves room for the next datagram.
    client.RemoveFront(client.Used());
  }
  sender.SendTo("127.0.0.1", 2100, Packet(12, 2));
  // Waits until the 12-byte datagram, which carries the drop count, is actually read.
  ASSERT_TRUE(WaitFor([&] { return client.RecvFromNetwork(1440) == 12; }));
  EXPECT_GT(counters.Read().kernelDrops - before, 0u);
}

TEST(IOClientSocket, OversizeDatagramIsDroppedWhole) {
  KIVO_REQUIRE_NETNS();
  IOClient client(nullptr, 1440, 4320);
  LinkCounterState counters;
  client.counters = &counters;
  int fd = SetOptNonblock(CreateUDPSocket());
  ASSERT_GE(fd, 0);
  SetSocketData(client, fd, 2101, "127.0.0.1");
  ASSERT_EQ(Bind(client), 0);
  Peer sender("127.0.0.1", 0);
  std::vector<uint8_t> big;
  // Five 1000-byte packets make a 5000-byte datagram, larger than both 1440 and 4320, so it must
  // be dropped whole while the 12-byte one after it still arrives.
  for (int i = 0; i < 5; ++i) {
    const auto p = Packet(1000, static_cast<uint8_t>(i));
    big.insert(big.end(), p.begin(), p.end());
  }
  sender.SendTo("127.0.0.1", 2101, big);
  sender.SendTo("127.0.0.1", 2101, Packet(12, 9));
  const uint64_t before = counters.Read().oversizeDrops;
  ASSERT_TRUE(WaitFor([&] { return client.RecvFromNetwork(1440) == 12; }));
  EXPECT_EQ(counters.Read().oversizeDrops - before, 1u);
  // Byte 0 of the 12-byte packet is its size field, 3, so byte 11 is checked to find the fill 9.
  EXPECT_EQ(client.HasPacket().Bytes().data()[11], 9);
}

}  // namespace
}  // namespace Network

namespace Network {
namespace {

TEST(SocketBuffers, ReadBackAndPrivilegedRaise) {
  KIVO_REQUIRE_NETNS();
  const int fd = CreateUDPSocket();
  ASSERT_GE(fd, 0);
  ASSERT_GE(SetOptRecvBuf(fd, UDPNetwork::kSocketRecvBuf), 0);
  EXPECT_GE(CheckRecvBuf(fd, UDPNetwork::kSocketRecvBuf), UDPNetwork::kSocketRecvBuf);
  // Far above the usual kernel cap: only the privileged option can grant it.
  const int huge = 64 << 20;
  SetOptRecvBuf(fd, huge);
  const int granted = CheckRecvBuf(fd, huge);
#ifdef _WIN32
  EXPECT_GE(granted, huge) << "Winsock grants what is asked";
#else
  // Without root the kernel may cap the size, so only the positive check below applies.
  if (::geteuid() == 0) EXPECT_GE(granted, huge) << "root may exceed net.core.rmem_max";
#endif
  EXPECT_GT(granted, 0);
  test::CloseFd(fd);
}

TEST(SocketBuffers, ShortfallWithoutPrivilegeWarnsOnceNamingTheSetting) {
  KIVO_REQUIRE_NETNS();
#ifdef _WIN32
  GTEST_SKIP() << "Winsock has no cap to fall short of";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  // The threadsafe style re-executes the test binary for the child, so threads left by other tests
  // do not affect it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Counts the occurrences of the setting's name in the child's stderr; exactly one across two
  // undersized sockets means the warning is given once per process.
  const auto oneWarning = [](const std::string& err) {
    size_t n = 0;
    for (size_t at = err.find("net.core.rmem_max"); at != std::string::npos; at = err.find("net.core.rmem_max", at + 1)) ++n;
    return n == 1;
  };
  EXPECT_EXIT(
      {
        if (::setuid(65534) != 0) std::_Exit(2);  // no privilege left to force the size
        for (int i = 0; i < 2; ++i) {
          const int fd = CreateUDPSocket();
          SetOptRecvBuf(fd, 64 << 20);
          // Exit code 3 marks an unprivileged socket that got the full 64 MiB anyway, in which
          // case there was no shortfall to warn about.
          if (CheckRecvBuf(fd, 64 << 20) >= (64 << 20)) std::_Exit(3);
          ::close(fd);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Truly(oneWarning));
#endif
}

}  // namespace
}  // namespace Network
