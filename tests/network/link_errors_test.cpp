// Failed sends and receives: which ones a link carries on past, how they are counted, and
// when sends that keep failing make the link lost.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "FakeSockets.h"
#include "network/CircularKivoBuffer.h"
#include "network/LinkErrors.h"

namespace Network {
namespace {

using test::FakeClient;
using test::Packet;
using test::Produce;
using test::SystemError;
using namespace std::chrono_literals;

TEST(SocketFailures, WhatADatagramAndAStreamSocketCarryOnPast) {
  struct Case {
    int error;
    SocketFailure datagram;
    SocketFailure stream;
  };
  const Case cases[] = {
      {EAGAIN, SocketFailure::WouldBlock, SocketFailure::WouldBlock},
      {EINTR, SocketFailure::WouldBlock, SocketFailure::WouldBlock},
      {EHOSTUNREACH, SocketFailure::Transient, SocketFailure::Fatal},  // an unreachable route
      {ENETUNREACH, SocketFailure::Transient, SocketFailure::Fatal},
      {EACCES, SocketFailure::Transient, SocketFailure::Fatal},  // a prohibit route
      {EPERM, SocketFailure::Transient, SocketFailure::Fatal},   // a firewall rule
      {ENOBUFS, SocketFailure::Transient, SocketFailure::Fatal},
      {ECONNREFUSED, SocketFailure::Earlier, SocketFailure::Fatal},  // ICMP port unreachable
      {EBADF, SocketFailure::Fatal, SocketFailure::Fatal},
      {EINVAL, SocketFailure::Fatal, SocketFailure::Fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifySocketError(SystemError(c.error), true), c.datagram) << "errno " << c.error;
    EXPECT_EQ(ClassifySocketError(SystemError(c.error), false), c.stream) << "errno " << c.error;
  }
#ifndef _WIN32
  EXPECT_EQ(SocketErrorText(EHOSTUNREACH), "No route to host");
#endif
}

// The link is lost once a failed send comes 2 s after the first failed send since the last
// send that went: evidence of sends failing all along, not of one failure long ago.
TEST(SocketFailures, SendsFailingForTwoSecondsMakeTheLinkLost) {
  struct Event {
    int atMs;
    bool went;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    int failingMs;
  };
  const Case cases[] = {
      {"one failure", {{0, false}}, 0},
      {"failing 1999 ms", {{0, false}, {1000, false}, {1999, false}}, 1999},
      {"failing 2000 ms", {{0, false}, {2000, false}}, 2000},
      {"a send went between", {{0, false}, {1000, true}, {1500, false}, {3400, false}}, 1900},
      {"a send went last", {{0, false}, {2500, false}, {2600, true}}, 0},
  };
  const auto start = LinkErrors::Clock::now();
  for (const Case& c : cases) {
    LinkErrors errors;
    int failures = 0;
    for (const Event& e : c.events) {
      if (e.went) {
        errors.SendWent();
      } else {
        errors.SendFailed(SystemError(EHOSTUNREACH), start + std::chrono::milliseconds(e.atMs));
        ++failures;
      }
    }
    EXPECT_EQ(errors.SendsFailingFor(), std::chrono::milliseconds(c.failingMs)) << c.what;
    EXPECT_EQ(errors.SendsFailedTooLong(), c.failingMs >= 2000) << c.what;
    const LinkErrorFigures f = errors.Read(start + 5s);
    EXPECT_EQ(f.sends.count, static_cast<uint64_t>(failures)) << c.what;
    EXPECT_EQ(f.sends.lastError, SystemError(EHOSTUNREACH)) << c.what;
    EXPECT_DOUBLE_EQ(f.sendsFailingMs, c.failingMs) << c.what;
  }
}

TEST(SocketFailures, NothingFailedReadsAsNone) {
  const LinkErrorFigures f = LinkErrors().Read();
  EXPECT_EQ(f.sends.count + f.receives.count, 0u);
  EXPECT_EQ(f.sends.lastError, 0);
  EXPECT_EQ(f.sends.lastMsAgo, -1.0);
  EXPECT_EQ(f.receives.lastMsAgo, -1.0);
}

// Three 1000-byte packets, one datagram each (two do not fit in 1440 bytes); the results
// scripted for the sends in turn, what reached the socket and what the link noted.
TEST(SocketFailures, ADatagramSocketGivesUpTheDatagramThatFailedAndGoesOn) {
  struct Case {
    const char* what;
    std::vector<test::Result> results;
    std::vector<uint8_t> delivered;  // fill bytes of the packets the socket took
    uint64_t failed;
    bool open;
  };
  const Case cases[] = {
      {"a route gone for the second", {{1000}, {-1, EHOSTUNREACH}, {1000}}, {1, 3}, 1, true},
      {"full device queues", {{-1, ENOBUFS}, {-1, ENOBUFS}, {1000}}, {3}, 2, true},
      // The report of an earlier datagram's fate was all the call did: the same datagram
      // goes once more at once.
      {"an earlier datagram refused", {{1000}, {-1, ECONNREFUSED}, {1000}, {1000}}, {1, 2, 3}, 1, true},
      {"refused twice", {{-1, ECONNREFUSED}, {-1, ECONNREFUSED}, {1000}, {1000}}, {2, 3}, 2, true},
      {"a socket that cannot be used", {{1000}, {-1, EBADF}}, {1}, 1, false},
  };
  for (const Case& c : cases) {
    CircularKivoBuffer ring(4096, "r");
    FakeClient sender(&ring, 1440, 64, true);
    LinkErrors errors;
    sender.errorLog = &errors;
    for (uint8_t fill = 1; fill <= 3; ++fill) Produce(ring, 1000, fill);
    sender.sendResults.assign(c.results.begin(), c.results.end());
    sender.Send();
    std::vector<uint8_t> delivered;
    for (const auto& d : sender.sends) delivered.push_back(d.back());
    EXPECT_EQ(delivered, c.delivered) << c.what;
    EXPECT_EQ(errors.Read().sends.count, c.failed) << c.what;
    EXPECT_EQ(sender.IsOpen(), c.open) << c.what;
    if (c.open) EXPECT_EQ(sender.sentPosition, ring.Committed()) << c.what << ": nothing is left behind";
  }
}

TEST(SocketFailures, AClosedSocketIsNotTriedOrCountedAgain) {
  CircularKivoBuffer ring(4096, "r");
  FakeClient sender(&ring, 1440, 64, true);
  LinkErrors errors;
  sender.errorLog = &errors;
  Produce(ring, 12, 1);
  sender.sendResults = {{-1, EBADF}};
  EXPECT_EQ(sender.Send(), -1);
  EXPECT_EQ(sender.lostError, SystemError(EBADF));
  Produce(ring, 12, 2);
  EXPECT_EQ(sender.Send(), -1);
  EXPECT_EQ(errors.Read().sends.count, 1u);
}

// A stream that failed is out of step for good: any failure but "would block" ends it, and
// is counted as on a datagram socket.
TEST(SocketFailures, AStreamSocketClosesOnAnyFailureAndCountsIt) {
  for (const int error : {EHOSTUNREACH, ECONNRESET}) {
    CircularKivoBuffer ring(4096, "r");
    FakeClient sender(&ring, 8192, 64, false);
    LinkErrors errors;
    sender.errorLog = &errors;
    Produce(ring, 12, 1);
    sender.sendResults = {{-1, error}};
    EXPECT_EQ(sender.Send(), -1);
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_EQ(errors.Read().sends.count, 1u);
    EXPECT_EQ(errors.Read().sends.lastError, SystemError(error));
  }
}

TEST(SocketFailures, AReceiveFailureIsCountedAndOnlyAFatalOneClosesTheSocket) {
  struct Case {
    bool udp;
    int error;
    bool open;
    uint64_t counted;
  };
  const Case cases[] = {
      {true, EAGAIN, true, 0},        // nothing to read is no failure
      {true, ECONNREFUSED, true, 1},  // an ICMP port unreachable for an earlier datagram
      {true, ENOBUFS, true, 1},
      {true, EBADF, false, 1},
      {false, ECONNREFUSED, false, 1},  // a stream ends on any failure
  };
  for (const Case& c : cases) {
    FakeClient client(nullptr, 1440, 4320, c.udp);
    LinkErrors errors;
    client.errorLog = &errors;
    client.emptyError = c.error;
    client.incoming = {Packet(12, 1), {}, Packet(12, 2)};
    ASSERT_EQ(client.RecvFromNetwork(1440), 12);
    EXPECT_EQ(client.RecvFromNetwork(1440), c.open ? 12 : -1) << "errno " << c.error;
    EXPECT_EQ(client.IsOpen(), c.open) << "errno " << c.error;
    EXPECT_EQ(errors.Read().receives.count, c.counted) << "errno " << c.error;
    if (c.open) EXPECT_EQ(client.RecvFromNetwork(1440), 24) << "errno " << c.error << ": the next datagram is read";
  }
}

}  // namespace
}  // namespace Network
