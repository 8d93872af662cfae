// The simulator on real sockets in a private network namespace with the lab addresses:
// UDP requests and writes, datagram framing, the packet server and an operator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "NetNs.h"
#include "RequestPacket.h"
#include "protocol/ByteView.h"
#include "protocol/Framing.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPayloads.h"
#include "sim/DataFormula.h"
#include "sim/Simulator.h"

using namespace kivo;
using namespace kivo::sim;
using Clock = std::chrono::steady_clock;

namespace {

// inet_pton's result is not checked, so a malformed address string leaves the address all zero.
sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The system's side of the UDP link: receives on 2046, sends to 2047 (broadcast).
class UdpClient {
 public:
  // SO_REUSEADDR comes before bind so this socket can share port 2046 with other sockets that set
  // it too; the 8 << 20 (8 MiB) receive buffer holds bursts of answers between polls. A failed
  // bind is reported with EXPECT, and the object is still built.
  UdpClient() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1, buf = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const sockaddr_in any = Addr("0.0.0.0", 2046);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  }
  ~UdpClient() { close(fd_); }
  // Defaults to the lab subnet's broadcast address; the test stops unless the whole packet goes
  // out as one datagram.
  void Send(const Bytes& p, const char* to = "192.168.42.255") {
    const sockaddr_in a = Addr(to, 2047);
    ASSERT_EQ(sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(p.size()));
  }
  // Hands each datagram to `fn` until it answers true or the time runs out.
  bool Until(std::chrono::milliseconds limit, const std::function<bool(const uint8_t*, size_t)>& fn) {
    // Each poll waits at most 20 ms, so the deadline is checked at least that often; a callback
    // that never answers true turns this into a timed listen that returns false, which the tests
    // below use to drain or collect.
    const auto end = Clock::now() + limit;
    // 65536 bytes holds any UDP datagram, so recv never truncates one.
    uint8_t buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && fn(buf, static_cast<size_t>(n))) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Calls `fn` for each packet of a datagram; false when the datagram does not end on a
// packet boundary.
bool ForEachPacket(const uint8_t* d, size_t n, const std::function<void(const KivoPacket&)>& fn) {
  // Packets before a bad frame have already reached `fn` when false comes back; an empty datagram
  // gives true with no calls.
  size_t off = 0;
  while (off < n) {
    const Frame f = FrontFrame(d + off, n - off);
    if (f.kind != Frame::Kind::Packet) return false;
    fn(KivoPacket(d + off, f.length));
    off += f.length;
  }
  return true;
}

// Tries to connect up to 100 times, 10 ms apart (about one second), while the simulator's server
// may still be starting; -1 after that.
int ConnectTcp(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Addr(ip, port);
  for (int k = 0; k < 100; ++k) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  return -1;
}

// Reads packets from a TCP stream until `fn` answers true or the time runs out.
bool TcpUntil(int fd, std::chrono::milliseconds limit, const std::function<bool(const KivoPacket&)>& fn) {
  // `in` keeps bytes across reads, so a packet split between two recv calls is finished on the
  // next read; consumed packets are erased only after the inner loop, leaving any partial tail in
  // place. A closed or failed connection gives false at once.
  const auto end = Clock::now() + limit;
  std::vector<uint8_t> in;
  uint8_t buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
    size_t off = 0;
    for (;;) {
      // Anything but a whole packet at the front means more bytes are needed, so the loop waits
      // for the next read.
      const Frame f = FrontFrame(in.data() + off, in.size() - off);
      if (f.kind != Frame::Kind::Packet) break;
      if (fn(KivoPacket(in.data() + off, f.length))) return true;
      off += f.length;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(off));
  }
  return false;
}

// Four front ends instead of the default sixteen, which still covers modules 1 and 3 used below.
Simulator::Options SmallInstrument() {
  Simulator::Options o;
  o.instrument.model.frontEnds = 4;
  return o;
}

}  // namespace

TEST(SimulatorNet, AnswersEveryPropertyInWholePacketDatagramsWithFormulaData) {
  KIVO_REQUIRE_NETNS();
  UdpClient client;
  Simulator::Options o;  // a full instrument: 16 front ends streaming while it answers
  Simulator sim(o);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  size_t expected = 0, modules = 0;
  sim.WithInstrument([&](Instrument& i) {
    // The answers must cover every (module, id) pair the model counts and ModuleCount() + 1
    // distinct module numbers.
    expected = i.Model().TotalPropertyCount();
    modules = i.Model().ModuleCount() + 1;
  });

  client.Send(RequestPacket(1, 255, 0xFFFF));
  std::set<std::pair<int, int>> props;
  std::set<int> moduleIds;
  size_t badDatagrams = 0, oversize = 0, rawChecked = 0, rawWrong = 0;
  // Done only when every property has arrived and more than 1000 continuous packets of module 1
  // stream 1 have been checked, each of its 32 channels read as a 16-bit sample at byte 2 * c
  // against the formula.
  const bool complete = client.Until(std::chrono::seconds(5), [&](const uint8_t* d, size_t n) {
    // Counts datagrams over 1440 bytes; none may appear.
    if (n > 1440) ++oversize;
    if (!ForEachPacket(d, n, [&](const KivoPacket& p) {
          // Only processor 1's packets are counted; others on the network are ignored.
          if (p.processor() != 1) return;
          if (p.stream() == 0) {
            props.insert({p.module(), p.propertyId()});
            moduleIds.insert(p.module());
          } else if (p.module() == 1 && p.stream() == 1 && p.streamType() == kStreamContinuous) {
            ++rawChecked;
            for (unsigned c = 0; c < 32; ++c)
              if (p.Payload().I16(2 * c) != SampleValue(1, 1, c, p.time())) ++rawWrong;
          }
        }))
      ++badDatagrams;
    return props.size() == expected && rawChecked > 1000;
  });
  EXPECT_TRUE(complete) << props.size() << " of " << expected << " properties";
  EXPECT_EQ(moduleIds.size(), modules);
  EXPECT_EQ(badDatagrams, 0u);
  EXPECT_EQ(oversize, 0u);
  EXPECT_EQ(rawWrong, 0u);
}

TEST(SimulatorNet, WriteIsEchoedAfterItsDelayAndStopsTheStream) {
  KIVO_REQUIRE_NETNS();
  UdpClient client;
  Simulator::Options o = SmallInstrument();
  // With a 150 ms write delay the echo must come no sooner than 140 ms after sending, leaving 10
  // ms of slack.
  o.instrument.writeDelay = std::chrono::milliseconds(150);
  Simulator sim(o);
  ASSERT_TRUE(sim.Start());
  uint16_t enable = 0;
  sim.WithInstrument([&](Instrument& i) { enable = i.Model().FindStream(3, "raw")->firstEnable; });
  Bytes write = ConfigPacketBytes(0, 3, enable, 1, KivoBool::Build(false), 0, 1);
  const auto sent = Clock::now();
  client.Send(write, "127.0.0.1");
  Clock::time_point echoed{};
  uint32_t echoTime = 0, lastRawAfter = 0;
  client.Until(std::chrono::seconds(3), [&](const uint8_t* d, size_t n) {
    ForEachPacket(d, n, [&](const KivoPacket& p) {
      // The echo is the enable property of module 3 whose payload byte 4 is 0, the false just
      // written.
      if (p.stream() == 0 && p.module() == 3 && p.propertyId() == enable && p.Payload().U8(4) == 0) {
        echoed = Clock::now();
        echoTime = p.time();
      }
      // Once the echo is seen, any raw packet of module 3 records its time; the wait ends when a
      // module-0 data packet is more than 3000 ticks past the echo, marked by setting echoTime to
      // all ones.
      if (echoTime && p.module() == 3 && p.stream() == 1) lastRawAfter = p.time();
      if (echoTime && p.module() == 0 && p.stream() != 0 && p.time() > echoTime + 3000) echoTime = ~0u;  // 100 ms later
    });
    return echoTime == ~0u;
  });
  ASSERT_NE(echoed, Clock::time_point{});
  EXPECT_GE(echoed - sent, std::chrono::milliseconds(140));
  EXPECT_EQ(lastRawAfter, 0u) << "raw packets after the echo";
}

TEST(SimulatorNet, PacketServerRelaysBothWays) {
  KIVO_REQUIRE_NETNS();
  UdpClient udp;
  Simulator::Options o = SmallInstrument();
  o.tcp = true;
  Simulator sim(o);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  const int config = ConnectTcp("192.168.42.1", 2047);
  const int data = ConnectTcp("192.168.42.1", 2046);
  ASSERT_GE(config, 0);
  ASSERT_GE(data, 0);
  // A request over TCP: answered on the TCP configuration connection, and on UDP.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted
  const Bytes req = RequestPacket(1, 0, 5);
  // A request packet is 12 bytes, and it must go out in one send.
  ASSERT_EQ(send(config, req.data(), req.size(), 0), 12);
  auto isProcDesc = [](const KivoPacket& p) { return p.stream() == 0 && p.module() == 0 && p.propertyId() == 5; };
  EXPECT_TRUE(TcpUntil(config, std::chrono::seconds(2), isProcDesc));
  EXPECT_TRUE(udp.Until(std::chrono::seconds(2), [&](const uint8_t* d, size_t n) {
    bool found = false;
    ForEachPacket(d, n, [&](const KivoPacket& p) { found = found || isProcDesc(p); });
    return found;
  }));
  // A request over UDP: its answer reaches the TCP client too.
  udp.Send(RequestPacket(1, 3, 0));
  EXPECT_TRUE(TcpUntil(config, std::chrono::seconds(2), [](const KivoPacket& p) {
    return p.stream() == 0 && p.module() == 3 && p.propertyId() == 0;
  }));
  // Data on 2046, unchanged.
  int checked = 0;
  // The data connection must carry at least 100 module-1 stream-1 packets whose channel 7 sample
  // (byte 14) matches the formula.
  EXPECT_TRUE(TcpUntil(data, std::chrono::seconds(2), [&](const KivoPacket& p) {
    if (p.module() == 1 && p.stream() == 1) {
      EXPECT_EQ(p.Payload().I16(2 * 7), SampleValue(1, 1, 7, p.time()));
      ++checked;
    }
    return checked >= 100;
  }));
  close(config);
  close(data);
}

TEST(SimulatorNet, OperatorMovesRecordingStatusByTheRules) {
  KIVO_REQUIRE_NETNS();
  Simulator::Options o = SmallInstrument();
  o.udp = false;
  o.tcp = true;
  o.operatorAddresses = {"192.168.42.130"};
  o.instrument.operatorDelay = std::chrono::milliseconds(50);
  Simulator sim(o);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  const int fd = ConnectTcp("192.168.42.130", 2047);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A request for everything: the operator announces itself and its descriptor.
  Bytes all = RequestPacket(255, 0, 0);
  ASSERT_EQ(send(fd, all.data(), all.size(), 0), 12);
  bool announced = false;
  Bytes descriptor;
  EXPECT_TRUE(TcpUntil(fd, std::chrono::seconds(2), [&](const KivoPacket& p) {
    if (p.processor() == 130) announced = true;
    // The first 874 payload bytes of processor 150's trial descriptor are kept as the template for
    // every write below; offset 50 holds the status the steps read and change.
    if (p.processor() == 150 && p.Payload().U8(1) == KivoRecordingTrialDescriptor::kTypeId)
      descriptor.assign(p.Payload().data(), p.Payload().data() + 874);
    return announced && !descriptor.empty();
  }));
  ASSERT_EQ(LoadLE32(&descriptor[50]), 1u);

  // Each step: requested status -> immediate answer -> outcome after the delay.
  struct Step {
    uint32_t request, answer, outcome;
  } steps[] = {
      {kRecordingStopRequested, kRecordingStopped, kRecordingStopped},        // not allowed from stopped
      {kRecordingStartRequested, kRecordingStartRequested, kRecordingRecording},
      {kRecordingPauseRequested, kRecordingPauseRequested, kRecordingPaused},
      {kRecordingUnpauseRequested, kRecordingUnpauseRequested, kRecordingRecording},
      {kRecordingStopRequested, kRecordingStopRequested, kRecordingStopped},
  };
  // The steps run in order, each starting from the previous step's outcome.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    StoreLE32(&descriptor[50], s.request);
    const Bytes write = ConfigPacketBytes(0, 0, kTrialDescriptorProperty, 1, descriptor, 0, 150);
    ASSERT_EQ(send(fd, write.data(), write.size(), 0), static_cast<ssize_t>(write.size()));
    std::vector<uint32_t> seen;
    // When the immediate answer already is the outcome, one packet is expected within 300 ms;
    // otherwise two, the answer and then the outcome after the 50 ms operator delay, within 2 s. A
    // payload too short for offset 50 reads as 0.
    TcpUntil(fd, std::chrono::milliseconds(s.answer == s.outcome ? 300 : 2000), [&](const KivoPacket& p) {
      if (p.processor() == 150) seen.push_back(p.Payload().U32(50).value_or(0));
      return seen.size() == (s.answer == s.outcome ? 1u : 2u);
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), s.answer);
    EXPECT_EQ(seen.back(), s.outcome);
    // The simulator's own record of operator 130 must agree with the last packet seen.
    EXPECT_EQ(sim.OperatorStatus(130), s.outcome);
  }
  close(fd);
}

TEST(SimulatorNet, SilenceAndClockReset) {
  KIVO_REQUIRE_NETNS();
  UdpClient client;
  Simulator::Options o = SmallInstrument();
  // The clock starts at 900000 ticks, so the first time packet must be at least that.
  o.startTime = 900000;
  Simulator sim(o);
  ASSERT_TRUE(sim.Start());
  // Waits up to 500 ms for a module-0 stream-1 packet from processor 1 and stores its time; false
  // if none comes.
  auto timePacket = [&](uint32_t* time) {
    return client.Until(std::chrono::milliseconds(500), [&](const uint8_t* d, size_t n) {
      bool found = false;
      ForEachPacket(d, n, [&](const KivoPacket& p) {
        if (p.processor() == 1 && p.module() == 0 && p.stream() == 1) {
          *time = p.time();
          found = true;
        }
      });
      return found;
    });
  };
  uint32_t t = 0;
  ASSERT_TRUE(timePacket(&t));
  EXPECT_GE(t, 900000u);
  sim.SetSilent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Whatever was in flight drains; after that nothing arrives.
  client.Until(std::chrono::milliseconds(50), [](const uint8_t*, size_t) { return false; });
  EXPECT_FALSE(client.Until(std::chrono::milliseconds(200), [](const uint8_t*, size_t) { return true; }));
  sim.ResetClock();
  sim.SetSilent(false);
  ASSERT_TRUE(timePacket(&t));
  // Going by the 3000-ticks-to-100-ms comment above, 30000 ticks is one second, so the clock is
  // counting again from 0.
  EXPECT_LT(t, 30000u);  // counting again from 0
}

// A flood of requests for everything (ten to a datagram, as fast as one socket sends them):
// the answers join or wait their turn, so the outbox stays far below its bound and nothing
// is refused, every property still arrives whole, and the data streams go on by the formula.
TEST(SimulatorNet, RequestFloodIsJoinedAndTheDataGoesOn) {
  KIVO_REQUIRE_NETNS();
  UdpClient client;
  Simulator::Options o;  // a full instrument
  Simulator sim(o);
  ASSERT_TRUE(sim.Start());
  size_t expected = 0;
  sim.WithInstrument([&](Instrument& i) { expected = i.Model().TotalPropertyCount(); });

  const int flooder = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = Addr("127.0.0.1", 2047);
  Bytes datagram;
  // Each flood datagram joins ten 12-byte requests, alternating module 255 and module 0.
  for (int k = 0; k < 10; ++k) {
    const Bytes r = RequestPacket(1, k % 2 ? 0 : 255, 0xFFFF);
    datagram.insert(datagram.end(), r.begin(), r.end());
  }
  size_t peakOutbox = 0;
  // 20000 sends without pacing, their results unchecked; the outbox size is sampled on every
  // 1000th send.
  for (int k = 0; k < 20000; ++k) {
    sendto(flooder, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (k % 1000 == 0) sim.WithInstrument([&](Instrument& i) { peakOutbox = std::max(peakOutbox, i.OutboxBytes()); });
  }
  close(flooder);

  std::set<std::pair<int, int>> props;
  size_t rawChecked = 0, rawWrong = 0, badDatagrams = 0;
  client.Until(std::chrono::seconds(5), [&](const uint8_t* d, size_t n) {
    if (!ForEachPacket(d, n, [&](const KivoPacket& p) {
          if (p.stream() == 0) props.insert({p.module(), p.propertyId()});
          if (p.module() == 1 && p.stream() == 1 && p.streamType() == kStreamContinuous) {
            ++rawChecked;
            if (p.Payload().I16(2 * 5) != SampleValue(1, 1, 5, p.time())) ++rawWrong;
          }
        }))
      ++badDatagrams;
    return props.size() == expected && rawChecked > 3000;
  });
  EXPECT_EQ(props.size(), expected);
  EXPECT_GT(rawChecked, 3000u);
  EXPECT_EQ(rawWrong, 0u);
  EXPECT_EQ(badDatagrams, 0u);
  sim.WithInstrument([&](Instrument& i) {
    EXPECT_GT(i.RequestsCoalesced(), 0u);
    EXPECT_EQ(i.OutboxDropped(), 0u);
    peakOutbox = std::max(peakOutbox, i.OutboxBytes());
  });
  // The peak sampled during and after the flood must stay below a quarter of the outbox bound, and
  // no answer may have been refused.
  EXPECT_LT(peakOutbox, Instrument::kMaxOutboxBytes / 4);
}

// The write faults act on writes however they arrive, broadcast over UDP or through the
// packet server, and on the echoes to both: a lost write is neither applied nor echoed and
// is counted; a repeated echo arrives twice, the same bytes, the second after its delay; a
// delayed echo arrives late. PropertyValue tells the instrument's truth throughout.
TEST(SimulatorNet, WriteFaultsActOnUdpAndTcpWrites) {
  KIVO_REQUIRE_NETNS();
  using Ms = std::chrono::milliseconds;
  UdpClient udp;
  Simulator::Options o = SmallInstrument();
  o.tcp = true;
  Simulator sim(o);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  const int tcp = ConnectTcp("192.168.42.1", 2047);
  ASSERT_GE(tcp, 0);
  const uint16_t enable = sim.GlobalStimEnable();
  const auto stored = [&] {
    const Bytes b = sim.PropertyValue(0, enable).value();
    return KivoBool(ByteView(b.data(), b.size())).value();
  };

  struct Arrival {
    Clock::time_point at;
    Bytes bytes;
  };
  // Sends a write over one link, and collects the enable's echoes there for a time.
  struct Link {
    const char* name;
    std::function<void(const Bytes&)> send;
    std::function<std::vector<Arrival>(Ms)> echoes;
  };
  const auto isEcho = [enable](const KivoPacket& p) { return p.stream() == 0 && p.module() == 0 && p.propertyId() == enable; };
  // Copies the packet's bytes, since the receive buffer they point into is reused by the next
  // read.
  const auto keep = [](std::vector<Arrival>& out, const KivoPacket& p) {
    out.push_back({Clock::now(), Bytes(p.Bytes().data(), p.Bytes().data() + p.ByteLength())});
  };
  // Both links' lambdas hold `udp` and `tcp` by reference; UDP is run first, then TCP.
  const Link links[] = {
      {"UDP", [&](const Bytes& p) { udp.Send(p); },
       [&](Ms listen) {
         std::vector<Arrival> out;
         udp.Until(listen, [&](const uint8_t* d, size_t n) {
           ForEachPacket(d, n, [&](const KivoPacket& p) {
             if (isEcho(p)) keep(out, p);
           });
           return false;
         });
         return out;
       }},
      {"TCP", [&](const Bytes& p) { ASSERT_EQ(send(tcp, p.data(), p.size(), 0), static_cast<ssize_t>(p.size())); },
       [&](Ms listen) {
         std::vector<Arrival> out;
         TcpUntil(tcp, listen, [&](const KivoPacket& p) {
           if (isEcho(p)) keep(out, p);
           return false;
         });
         return out;
       }},
  };
  std::this_thread::sleep_for(Ms(50));  // the TCP client accepted
  uint64_t dropped = 0;
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    // Listens on both links for 50 ms so echoes left over from the previous link's writes, which
    // reach both clients, are not counted in this round.
    for (const Link& other : links) other.echoes(Ms(50));  // what the other link's writes left here
    const auto write = [&](bool on) { link.send(ConfigPacketBytes(0, 0, enable, 1, KivoBool::Build(on), 0, 1)); };

    // One write is lost: it brings no echo, the stored value stays 0, and the dropped count rises
    // by one per link.
    ASSERT_TRUE(sim.DropWrites(0, enable, 1));
    write(true);
    EXPECT_TRUE(link.echoes(Ms(200)).empty());
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(sim.GetStats().writes.stimEnable.dropped, ++dropped);
    write(true);
    EXPECT_EQ(link.echoes(Ms(200)).size(), 1u);
    EXPECT_EQ(stored(), 1);

    // With an 80 ms repeat the false echo arrives twice, byte for byte the same, the second at
    // least 70 ms after the first; a repeat of 0 ms then turns it off.
    ASSERT_TRUE(sim.RepeatEchoes(0, enable, Ms(80)));
    write(false);
    const auto twice = link.echoes(Ms(300));
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].bytes, twice[1].bytes);
    EXPECT_GE(twice[1].at - twice[0].at, Ms(70));
    EXPECT_EQ(stored(), 0);
    ASSERT_TRUE(sim.RepeatEchoes(0, enable, Ms(0)));

    // With a 150 ms delay the single echo must come at least 140 ms after sending; a delay of 0 ms
    // then turns it off.
    ASSERT_TRUE(sim.DelayEchoes(0, enable, Ms(150)));
    const auto sent = Clock::now();
    write(false);
    const auto late = link.echoes(Ms(400));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GE(late[0].at - sent, Ms(140));
    ASSERT_TRUE(sim.DelayEchoes(0, enable, Ms(0)));
  }
  const Simulator::Stats s = sim.GetStats();
  // Each link sends two switch-ons and two switch-offs, so 8 enable writes and 4 switch-offs in
  // all; the lost writes were switch-ons, so no switch-off was dropped.
  EXPECT_EQ(s.writes.stimEnable.received, 8u);
  EXPECT_EQ(s.writes.stimOff.received, 4u);
  EXPECT_EQ(s.writes.stimOff.dropped, 0u);
  close(tcp);
}
