#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "FakeSockets.h"
#include "network/CircularKivoBuffer.h"
#include "network/LinkCounters.h"

namespace Network {
namespace {

using test::FakeClient;
using test::Packet;
using test::Produce;

constexpr uint64_t kCap = 4096;

// Produces packets of `bytes` until the ring's next offset is `offset`, and sends them.
void AdvanceTo(CircularKivoBuffer& ring, FakeClient& sender, uint64_t offset, size_t bytes = 1020) {
  while (ring.Reserved() % kCap != offset) {
    const uint64_t left = (offset + kCap - ring.Reserved() % kCap) % kCap;
    // Never leave a remainder below the smallest packet.
    const uint64_t step = left <= bytes ? left : (left - bytes >= 12 ? bytes : left - 12);
    Produce(ring, step, 0x11);
    while (sender.sentPosition < ring.Committed()) ASSERT_GE(sender.Send(), 0);
  }
  sender.sends.clear();
}

TEST(CircularKivoBuffer, PagesTouchedAndPositionsStartAtZero) {
  CircularKivoBuffer ring(2 * 4096 + 1, "r");
  EXPECT_EQ(ring.Capacity(), 4u * 4096);
  for (uint64_t off = 0; off < ring.Capacity(); off += 4096) EXPECT_EQ(ring.Data()[off], 0xFF) << off;
  EXPECT_EQ(ring.Reserved(), 0u);
  EXPECT_EQ(ring.Committed(), 0u);
  EXPECT_EQ(ring.WrapMark(), ring.Capacity());
}

// Where a reservation lands for a given room left before the end of the storage.
TEST(CircularKivoBuffer, ReservationPlacement) {
  struct Case {
    uint64_t leftBeforeEnd;
    size_t asked;
    uint64_t expectOffset;
    uint64_t expectReservedGrowth;
    uint64_t expectWrapMark;
  };
  const Case cases[] = {
      {100, 12, kCap - 100, 12, kCap},     // fits with room to spare: no mark
      {12, 12, kCap - 12, 12, kCap},       // exact fit: mark is the capacity
      {12, 32, 0, 44, kCap - 12},          // does not fit: tail skipped, packet at 0
      {12, 13, 0, 12 + 16, kCap - 12},     // 13 bytes round up to 16
  };
  for (const Case& c : cases) {
    CircularKivoBuffer ring(kCap, "r");
    FakeClient sender(&ring, 1440, 64, true);
    AdvanceTo(ring, sender, kCap - c.leftBeforeEnd);
    const uint64_t before = ring.Reserved();
    CircularKivoBuffer::Operation op(ring);
    uint8_t* room = op.Reserve(c.asked);
    op.Publish();
    EXPECT_EQ(static_cast<uint64_t>(room - ring.Data()), c.expectOffset) << c.leftBeforeEnd << "/" << c.asked;
    EXPECT_EQ(ring.Reserved() - before, c.expectReservedGrowth) << c.leftBeforeEnd << "/" << c.asked;
    EXPECT_EQ(ring.WrapMark(), c.expectWrapMark) << c.leftBeforeEnd << "/" << c.asked;
  }
}

TEST(CircularKivoBuffer, RefusesEmptyAndOversizeReservations) {
  CircularKivoBuffer ring(kCap, "r");
  CircularKivoBuffer::Operation op(ring);
  EXPECT_EQ(op.Reserve(0), nullptr);
  EXPECT_EQ(op.Reserve(1021), nullptr);
  EXPECT_NE(op.Reserve(1020), nullptr);
  op.Withdraw();
  EXPECT_EQ(ring.Reserved(), 0u);
}

TEST(CircularKivoBuffer, ResetEmptiesTheRing) {
  CircularKivoBuffer ring(kCap, "r");
  Produce(ring, 20, 0x33);
  ASSERT_TRUE(ring.Reset());
  EXPECT_EQ(ring.Reserved(), 0u);
  EXPECT_EQ(ring.Committed(), 0u);
  EXPECT_EQ(ring.WrapMark(), kCap);
  EXPECT_EQ(ring.Data()[0], 0);
}

TEST(OutputClient, ExactFitIsSentAndNextPacketStartsAtZero) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  AdvanceTo(ring, sender, kCap - 12);
  Produce(ring, 12, 0xA1);
  Produce(ring, 16, 0xA2);
  EXPECT_EQ(ring.Data()[0], 4);  // the 16-byte packet sits at offset 0
  ASSERT_EQ(sender.Send(), 28);
  ASSERT_EQ(sender.sends.size(), 2u);  // the end of the storage ends a datagram
  EXPECT_EQ(sender.sends[0], Packet(12, 0xA1));
  EXPECT_EQ(sender.sends[1], Packet(16, 0xA2));
}

TEST(OutputClient, SkipsTheTailThatHoldsNoPacket) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  AdvanceTo(ring, sender, kCap - 40);
  Produce(ring, 28, 0xB1);  // ends 12 bytes before the end
  Produce(ring, 32, 0xB2);  // does not fit in 12: goes to offset 0
  EXPECT_EQ(ring.WrapMark(), kCap - 12);
  ASSERT_EQ(sender.Send(), 60);
  ASSERT_EQ(sender.sends.size(), 2u);
  EXPECT_EQ(sender.sends[0], Packet(28, 0xB1));
  EXPECT_EQ(sender.sends[1], Packet(32, 0xB2));
  EXPECT_EQ(sender.sentPosition, ring.Committed());
}

TEST(OutputClient, UnpublishedWrapNeverMakesTheSenderSkipOrCount) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  AdvanceTo(ring, sender, kCap - 12);
  const uint64_t at = sender.sentPosition;
  CircularKivoBuffer::Operation op(ring);
  uint8_t* room = op.Reserve(32);  // sets the mark; not published yet
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(sender.Send(), 0);
  EXPECT_EQ(sender.sentPosition, at);
  EXPECT_EQ(sender.overrunCount, 0);
  const auto p = Packet(32, 0xC1);
  std::memcpy(room, p.data(), p.size());
  op.Publish();
  EXPECT_EQ(sender.Send(), 32);
  ASSERT_EQ(sender.sends.size(), 1u);
  EXPECT_EQ(sender.sends[0], p);
}

TEST(OutputClient, MarkOfAnEarlierLapIsIgnored) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  const uint64_t m = kCap - 996;
  AdvanceTo(ring, sender, m);
  Produce(ring, 1020, 0x01);  // does not fit: lap 0's data stops at m
  ASSERT_EQ(sender.Send(), 1020);
  // In the next lap a packet starts exactly where lap 0's data stopped, and fits.
  AdvanceTo(ring, sender, m);
  ASSERT_EQ(ring.WrapMark(), m);
  Produce(ring, 12, 0xD1);
  ASSERT_EQ(sender.Send(), 12);
  ASSERT_EQ(sender.sends.size(), 1u);
  EXPECT_EQ(sender.sends[0], Packet(12, 0xD1));
  EXPECT_EQ(sender.sentPosition, ring.Committed());
}

TEST(OutputClient, ChunksCarryWholePacketsUpToMaxWrite) {
  struct Case {
    std::vector<size_t> packets;
    uint64_t maxWrite;
    std::vector<size_t> expectSends;
  };
  const Case cases[] = {
      {{500, 500, 500}, 1440, {1000, 500}},
      {{1000, 1000}, 1440, {1000, 1000}},
      {{12, 12, 12}, 1440, {36}},
      {{1020}, 1000, {1020}},  // a packet larger than maxWrite goes alone, never split
  };
  for (const Case& c : cases) {
    CircularKivoBuffer ring(kCap, "r");
    FakeClient sender(&ring, c.maxWrite, 64, true);
    {
      CircularKivoBuffer::Operation op(ring);  // published together
      for (size_t b : c.packets) {
        uint8_t* room = op.Reserve(b);
        const auto p = Packet(b, 0x5A);
        std::memcpy(room, p.data(), b);
      }
      op.Publish();
    }
    sender.Send();
    ASSERT_EQ(sender.sends.size(), c.expectSends.size());
    for (size_t i = 0; i < c.expectSends.size(); ++i) EXPECT_EQ(sender.sends[i].size(), c.expectSends[i]) << i;
  }
}

TEST(OutputClient, PartialStreamSendKeepsTheRestPendingAndSendsItFirst) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 8192, 64, false);
  Produce(ring, 1000, 0x21);
  sender.sendResults = {{300}, {-1, EAGAIN}};
  EXPECT_EQ(sender.Send(), 300);
  EXPECT_EQ(sender.pendingLength, 700u);
  EXPECT_EQ(sender.sentPosition, 300u);
  Produce(ring, 12, 0x22);
  EXPECT_EQ(sender.Send(), 712);
  ASSERT_EQ(sender.sends.size(), 3u);
  EXPECT_EQ(sender.sends[1].size(), 700u);
  const auto whole = Packet(1000, 0x21);
  EXPECT_EQ(sender.sends[1], std::vector<uint8_t>(whole.begin() + 300, whole.end()));
  EXPECT_EQ(sender.sends[2], Packet(12, 0x22));
}

TEST(OutputClient, SendResults) {
  struct Case {
    bool udp;
    test::Result result;
    int64_t expect;
    bool stillOpen;
  };
  const Case cases[] = {
      {true, {0}, 0, true},                  // datagram: nothing more now
      {false, {0}, -1, false},               // stream: the peer closed
      {true, {-1, EAGAIN}, 0, true},         // would block: no progress
      {false, {-1, EAGAIN}, 0, true},
      {true, {-1, EBADF}, -1, false},        // a socket that cannot be used closes
      {false, {-1, EPIPE}, -1, false},
  };
  for (const Case& c : cases) {
    CircularKivoBuffer ring(kCap, "r");
    FakeClient sender(&ring, 1440, 64, c.udp);
    Produce(ring, 12, 1);
    sender.sendResults = {c.result};
    int64_t count = 99;
    EXPECT_EQ(sender.Send(&count), c.expect);
    EXPECT_EQ(count, c.expect);
    EXPECT_EQ(sender.IsOpen(), c.stillOpen);
    EXPECT_EQ(sender.sentPosition, 0u);
  }
}

TEST(OutputClient, FifthOverrunClosesTheSocket) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  LinkCounterState senderCounters;  // the link's counters
  sender.counters = &senderCounters;
  const uint64_t before = senderCounters.Read().ringOverruns;
  for (int lap = 1; lap <= 5; ++lap) {
    for (int i = 0; i < 5; ++i) Produce(ring, 1020, static_cast<uint8_t>(lap));  // more than a ring ahead
    const int64_t r = sender.Send();
    EXPECT_EQ(sender.overrunCount, lap);
    EXPECT_EQ(sender.sentPosition, ring.Committed()) << "unsent packets are dropped";
    EXPECT_TRUE(sender.sends.empty());
    EXPECT_EQ(r, lap < 5 ? 0 : -1);
    EXPECT_EQ(sender.IsOpen(), lap < 5);
  }
  EXPECT_EQ(senderCounters.Read().ringOverruns - before, 5u);
}

TEST(OutputClient, ProducersWithinTheGuardCountAsOverrun) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  // Fill to less than capacity/16 of free room ahead without lapping.
  CircularKivoBuffer::Operation op(ring);
  while (ring.FreeAhead(0) >= static_cast<int64_t>(sender.Guard())) op.Reserve(200);
  op.Publish();
  EXPECT_LT(ring.Committed(), kCap);
  EXPECT_EQ(sender.Send(), 0);
  EXPECT_EQ(sender.overrunCount, 1);
  EXPECT_EQ(sender.sentPosition, ring.Committed());
}

TEST(OutputClient, MalformedPacketIsDroppedNotLoopedOn) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  LinkCounterState senderCounters;  // the link's counters
  sender.counters = &senderCounters;
  Produce(ring, 12, 0x10);
  {
    CircularKivoBuffer::Operation op(ring);
    std::memset(op.Reserve(12), 0, 12);  // size 0
    op.Publish();
  }
  const uint64_t before = senderCounters.Read().ringDiscards;
  sender.Send();
  EXPECT_EQ(sender.sends.size(), 1u);
  EXPECT_EQ(sender.sentPosition, ring.Committed());
  EXPECT_EQ(senderCounters.Read().ringDiscards - before, 1u);
  EXPECT_EQ(sender.overrunCount, 0);
}

TEST(CircularKivoBuffer, WithdrawnReservationsNeverReachTheSender) {
  CircularKivoBuffer ring(kCap, "r");
  FakeClient sender(&ring, 1440, 64, true);
  AdvanceTo(ring, sender, kCap - 12);
  const uint64_t mark = ring.WrapMark();
  // A half-built packet that wraps, then given up.
  {
    CircularKivoBuffer::Operation op(ring);
    std::memset(op.Reserve(40), 0, 40);
    op.Withdraw();
  }
  EXPECT_EQ(ring.Reserved(), ring.Committed());
  EXPECT_EQ(ring.WrapMark(), mark);
  EXPECT_EQ(sender.Send(), 0);
  // An operation left by an exception withdraws what it did not publish.
  EXPECT_THROW(
      {
        CircularKivoBuffer::Operation op(ring);
        Produce(ring, 12, 0x61);  // published inside the operation: kept
        std::memset(op.Reserve(20), 0, 20);
        throw std::runtime_error("gave up");
      },
      std::runtime_error);
  Produce(ring, 16, 0x62);
  sender.Send();
  ASSERT_EQ(sender.sends.size(), 2u);
  EXPECT_EQ(sender.sends[0], Packet(12, 0x61));
  EXPECT_EQ(sender.sends[1], Packet(16, 0x62));
}

// A withdrawn operation that wrapped onto published but unsent packets gives its room back,
// so the reserved position no longer shows the overwrite; the sender must still treat it as
// an overrun and never send the overwritten bytes.
TEST(OutputClient, WithdrawnOperationThatLappedTheSenderIsAnOverrun) {
  struct Case {
    size_t firstBytes;    // published, unsent, at offset 0
    int laterPackets;     // 1020-byte reservations of the withdrawn operation
    bool expectOverrun;
  };
  const Case cases[] = {
      {1020, 4, true},   // the fourth reservation wraps onto the unsent packet
      {1020, 3, false},  // stops short of the end: nothing unsent is touched
  };
  for (const Case& c : cases) {
    CircularKivoBuffer ring(kCap, "r");
    FakeClient sender(&ring, 1440, 64, true);
    Produce(ring, c.firstBytes, 0x21);
    {
      CircularKivoBuffer::Operation op(ring);
      for (int i = 0; i < c.laterPackets; ++i) {
        const auto p = Packet(1020, 0xEE);
        std::memcpy(op.Reserve(p.size()), p.data(), p.size());
      }
    }  // withdrawn
    Produce(ring, 12, 0x22);
    sender.Send();
    for (const auto& datagram : sender.sends) {
      EXPECT_EQ(std::count(datagram.begin(), datagram.end(), 0xEE), 0) << "a withdrawn packet was sent";
    }
    EXPECT_EQ(sender.overrunCount, c.expectOverrun ? 1 : 0) << c.laterPackets;
    EXPECT_EQ(sender.sentPosition, ring.Committed());
    if (!c.expectOverrun) {
      ASSERT_EQ(sender.sends.size(), 1u);
      EXPECT_EQ(sender.sends[0].size(), c.firstBytes + 12);
    }
    // The next packet after the overrun goes out as usual.
    Produce(ring, 16, 0x23);
    sender.sends.clear();
    sender.Send();
    ASSERT_EQ(sender.sends.size(), 1u);
    EXPECT_EQ(sender.sends[0], Packet(16, 0x23));
  }
}

}  // namespace
}  // namespace Network
