// The TCP link against plain listening sockets standing in for the packet server and the
// operators, in a private network namespace (192.168.42.1, 192.168.43.1 and the operator
// addresses .130-.132 are on its loopback).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "TestSockets.h"
#include "network/ConfigBuffer.h"
#include "network/NetworkState.h"
#include "network/TCPOperNetwork.h"

namespace Network {
namespace {

using Clock = std::chrono::steady_clock;

// The configuration ring the links of these tests send from (a session owns one each).
ConfigRing& TestRing() {
  static ConfigRing ring;
  return ring;
}
using Bytes = std::vector<uint8_t>;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    test::CloseFd(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listening TCP socket on address:port.
class Listener {
 public:
  Listener(const char* address, uint16_t port, int backlog = 8) : fd_(test::Socket(SOCK_STREAM)) {
    test::SetOpt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    ok_ = test::Bind(fd_.get(), test::Address(address, port)) == 0 && test::Listen(fd_.get(), backlog) == 0;
  }
  bool ok() const { return ok_; }
  // The next connection, or an invalid Fd after the time-out.
  Fd Accept(int timeoutMs = 3000) {
    if (test::PollIn(fd_.get(), timeoutMs) <= 0) return Fd();
    return Fd(test::Accept(fd_.get()));
  }

 private:
  Fd fd_;
  bool ok_ = false;
};

// Exactly n bytes from a connection, or fewer when it closes or the time-out passes.
Bytes ReadBytes(const Fd& fd, size_t n, int timeoutMs = 3000) {
  Bytes out;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n && Clock::now() < end) {
    if (test::PollIn(fd.get(), 50) <= 0) continue;
    uint8_t buf[4096];
    const int64_t r = test::Recv(fd.get(), buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// True when the peer closed the connection (end of stream) within the time-out.
bool ClosedByPeer(const Fd& fd, int timeoutMs = 3000) {
  if (test::PollIn(fd.get(), timeoutMs) <= 0) return false;
  uint8_t b;
  return test::Recv(fd.get(), &b, 1) == 0;
}

void SendAll(const Fd& fd, const Bytes& bytes) { ASSERT_EQ(test::Send(fd.get(), bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size())); }

Bytes Packet(size_t bytes, uint8_t fill) {
  Bytes p(bytes, fill);
  p[0] = static_cast<uint8_t>(bytes / 4);
  return p;
}

class Recorder : public kivo::KivoPacketReceiver {
 public:
  void ProcKivoPacket(const kivo::KivoPacket* p) override {
    std::lock_guard<std::mutex> g(m);
    packets.emplace_back(p->Bytes().data(), p->Bytes().data() + p->ByteLength());
  }
  std::vector<Bytes> Packets() {
    std::lock_guard<std::mutex> g(m);
    return packets;
  }
  std::mutex m;
  std::vector<Bytes> packets;
};

// A packet server at `address`: both ports listening; after Start() the link's two
// connections accepted.
struct Server {
  explicit Server(const char* address) : data(address, TCPOperNetwork::kDataPort), config(address, TCPOperNetwork::kConfigPort) {}
  bool Accept() {
    dataConn = data.Accept();
    configConn = config.Accept();
    return dataConn.get() >= 0 && configConn.get() >= 0;
  }
  Listener data, config;
  Fd dataConn, configConn;
};

// No server at 192.168.42.1, or only half of one (its data port answers, its configuration
// port does not): the link connects to 192.168.43.1, and the half connection is closed
// before the next address is tried.
TEST(TCPLink, FallsBackToTheSecondServer) {
  KIVO_REQUIRE_NETNS();
  for (const bool halfAtFirst : {false, true}) {
    std::unique_ptr<Listener> half;
    if (halfAtFirst) half = std::make_unique<Listener>("192.168.42.1", TCPOperNetwork::kDataPort);
    Server second("192.168.43.1");
    ASSERT_TRUE(second.data.ok() && second.config.ok());
    Recorder r;
    TCPOperNetwork link(&r, TestRing());
    std::thread accept([&] { second.Accept(); });
    EXPECT_TRUE(link.StartUp()) << halfAtFirst;
    accept.join();
    EXPECT_EQ(link.State(), TCPOperNetwork::kRunning);
    EXPECT_EQ(link.ServerAddress(), "192.168.43.1");
    EXPECT_EQ(link.RunState(), kLinkRunning);
    if (halfAtFirst) {
      const Fd first = half->Accept();
      ASSERT_GE(first.get(), 0);
      EXPECT_TRUE(ClosedByPeer(first)) << "the unused half of the first pair is closed";
    }
    link.Shutdown();
    EXPECT_EQ(link.State(), TCPOperNetwork::kStopped);
    EXPECT_EQ(link.RunState(), kLinkEnded);
  }
}

// Without a server the start fails. A server whose host takes the connection attempt and
// never answers (here: a listener whose queue is full drops it) costs the bounded connect
// time, not the system's minutes.
TEST(TCPLink, NoServerMeansAFailedStartWithinTheBoundedConnect) {
  KIVO_REQUIRE_NETNS();
  for (const bool silentFirst : {false, true}) {
    std::unique_ptr<Listener> silent;
    std::vector<Fd> queued;
    if (silentFirst) {
      silent = std::make_unique<Listener>("192.168.42.1", TCPOperNetwork::kDataPort, 0);
      ASSERT_TRUE(silent->ok());
      for (int i = 0; i < 2; ++i) {
        queued.emplace_back(test::Socket(SOCK_STREAM, true));
        test::Connect(queued.back().get(), test::Address("192.168.42.1", TCPOperNetwork::kDataPort));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Recorder r;
    TCPOperNetwork link(&r, TestRing());
    const auto start = Clock::now();
    EXPECT_FALSE(link.StartUp()) << silentFirst;
    const auto took = Clock::now() - start;
    EXPECT_LT(took, TCPOperNetwork::kConnectTimeout * 2) << silentFirst;
    if (silentFirst) EXPECT_GE(took, TCPOperNetwork::kConnectTimeout / 2) << "the silent host was waited for";
    EXPECT_EQ(link.State(), TCPOperNetwork::kFailed);
    EXPECT_EQ(link.RunState(), kLinkNotRun);
  }
}

// Packets flow both ways: the configuration ring to the server's configuration port; what
// either server connection and an operator send to the receiver. The server closing its
// data connection ends the link.
TEST(TCPLink, CarriesPacketsAndEndsWhenTheServerCloses) {
  KIVO_REQUIRE_NETNS();
  Server server("192.168.42.1");
  Listener operatorPort("192.168.42.130", 2047);
  ASSERT_TRUE(server.data.ok() && server.config.ok() && operatorPort.ok());
  Recorder r;
  TCPOperNetwork link(&r, TestRing());
  std::thread accept([&] { server.Accept(); });
  ASSERT_TRUE(link.StartUp());
  accept.join();
  ASSERT_TRUE(link.AddOperator("192.168.42.130"));
  const Fd op = operatorPort.Accept();
  ASSERT_GE(op.get(), 0);

  const Bytes request{3, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0xFF, 0xFF};
  {
    ConfigPacketOperation operation(TestRing());
    std::memcpy(operation.NewConfigPacket(request.size()), request.data(), request.size());
    operation.SendConfigPacket();
  }
  EXPECT_EQ(ReadBytes(server.configConn, request.size()), request);

  // A packet cut across two writes is joined; sources are told apart by their fill.
  const Bytes fromData = Packet(76, 0xD), fromConfig = Packet(20, 0xC), fromOperator = Packet(16, 0x0A);
  SendAll(server.dataConn, Bytes(fromData.begin(), fromData.begin() + 30));
  SendAll(server.configConn, fromConfig);
  SendAll(op, fromOperator);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SendAll(server.dataConn, Bytes(fromData.begin() + 30, fromData.end()));
  ASSERT_TRUE(WaitFor([&] { return r.Packets().size() == 3; }));
  std::vector<Bytes> got = r.Packets();
  std::sort(got.begin(), got.end());
  std::vector<Bytes> want{fromData, fromConfig, fromOperator};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  server.dataConn.reset();
  EXPECT_TRUE(WaitFor([&] { return link.RunState() == kLinkEnded; }));
  EXPECT_TRUE(WaitFor([&] { return link.State() == TCPOperNetwork::kStopped; }));
  link.Shutdown();
}

// Shutdown returns promptly while the server streams data as fast as it can and a producer
// keeps publishing configuration packets.
TEST(TCPLink, ShutdownWithTrafficFlowing) {
  KIVO_REQUIRE_NETNS();
  Server server("192.168.42.1");
  ASSERT_TRUE(server.data.ok() && server.config.ok());
  Recorder r;
  auto link = std::make_unique<TCPOperNetwork>(&r, TestRing());
  std::thread accept([&] { server.Accept(); });
  ASSERT_TRUE(link->StartUp());
  accept.join();
  std::atomic<bool> flowing{true};
  std::thread stream([&] {
    Bytes chunk;
    for (int i = 0; i < 100; ++i) {
      const Bytes p = Packet(76, static_cast<uint8_t>(i));
      chunk.insert(chunk.end(), p.begin(), p.end());
    }
#ifdef _WIN32
    Platform::SetNonblocking(server.dataConn.get());
    const int dontWait = 0;
#else
    const int dontWait = MSG_DONTWAIT;
#endif
    while (flowing && test::Send(server.dataConn.get(), chunk.data(), chunk.size(), dontWait) != 0) {
    }
  });
  std::thread producer([&] {
    const Bytes request{3, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0xFF, 0xFF};
    while (flowing) {
      ConfigPacketOperation operation(TestRing());
      if (uint8_t* p = operation.NewConfigPacket(request.size())) std::memcpy(p, request.data(), request.size());
      operation.SendConfigPacket();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return r.Packets().size() > 1000; }));
  const auto start = Clock::now();
  link->Shutdown();
  EXPECT_EQ(link->RunState(), kLinkEnded);
  link.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  flowing = false;
  stream.join();
  producer.join();
}

// Operators: registered by the last octet of their address, each packet for them sent at
// once with exactly the bytes the operators expect; a second connection for a registered id
// is closed and the first one kept.
TEST(TCPLink, OperatorsAndTheirPackets) {
  KIVO_REQUIRE_NETNS();
  Server server("192.168.42.1");
  Listener operatorPort("192.168.42.130", 2047);
  ASSERT_TRUE(server.data.ok() && server.config.ok() && operatorPort.ok());
  Recorder r;
  TCPOperNetwork link(&r, TestRing());
  std::thread accept([&] { server.Accept(); });
  ASSERT_TRUE(link.StartUp());
  accept.join();

  ASSERT_TRUE(link.AddOperator("192.168.42.130"));
  const Fd op = operatorPort.Accept();
  ASSERT_GE(op.get(), 0);
  OperClient* client = link.GetOperator(130);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(link.GetOperator(131), nullptr);
  EXPECT_FALSE(link.AddOperator("192.168.42.131")) << "nobody listens there";
  EXPECT_FALSE(link.AddOperator("not an address"));

  // The 32-bit form with the same id: connected, then closed; the first client stays.
  in_addr again{};
  ::inet_pton(AF_INET, "192.168.42.130", &again);
  ASSERT_TRUE(link.AddOperator(again.s_addr));
  const Fd duplicate = operatorPort.Accept();
  ASSERT_GE(duplicate.get(), 0);
  EXPECT_TRUE(ClosedByPeer(duplicate));
  EXPECT_EQ(link.GetOperator(130), client);
  EXPECT_EQ(link.GetOperators().size(), 1u);

  Bytes descriptor(874);
  for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes withDescriptor{222, 0, 0, 0, 1, 0, 0, 0, 150, 0, 0xFF, 0x7F};
  withDescriptor.insert(withDescriptor.end(), descriptor.begin(), descriptor.end());
  withDescriptor.resize(888, 0);
  struct Case {
    const char* name;
    bool (OperClient::*send)();
    Bytes expect;
  };
  const Case cases[] = {
      {"RequestTrialDesc", &OperClient::RequestTrialDesc, {3, 0, 0, 0, 0, 0, 0, 0, 0x96, 0, 0xFF, 0x7F}},
      {"RequestAll", &OperClient::RequestAll, {3, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((client->*c.send)()) << c.name;
    EXPECT_EQ(ReadBytes(op, c.expect.size()), c.expect) << c.name;
  }
  ASSERT_TRUE(client->SendTrialDesc(nullptr));
  EXPECT_EQ(ReadBytes(op, 12), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 150, 0, 0xFF, 0x7F}));
  ASSERT_TRUE(client->SendTrialDesc(descriptor.data()));
  EXPECT_EQ(ReadBytes(op, withDescriptor.size()), withDescriptor);
  link.Shutdown();
}

}  // namespace
}  // namespace Network
