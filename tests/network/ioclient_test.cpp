/*
 * Tests the receive side of IOClient, using FakeClient's scripted reads with no send ring. Each
 * test fills `incoming`, calls RecvFromNetwork and then checks what the client holds through
 * HasPacket, DeletePacket, FrontPackets, RemoveFront and Used. The cases cover zero-byte and
 * failed reads, packets split across datagrams, and oversize or out-of-step input being dropped
 * and counted. Packet sizes are given here in bytes, but the client reports them in the word count
 * that Packet writes into the first byte.
 */
#include <gtest/gtest.h>

#include "FakeSockets.h"
#include "network/IOClient.h"
#include "network/LinkCounters.h"

namespace Network {
namespace {

using test::FakeClient;
using test::Packet;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes every whole packet the client holds, front first, as (size byte, fill byte).
std::vector<std::pair<int, int>> Drain(IOClient& c) {
  std::vector<std::pair<int, int>> got;
  for (kivo::KivoPacket p = c.HasPacket(); p.Valid(); p = c.HasPacket()) {
    // The pair is size() (for example 3 for a 12-byte packet) and the last byte, which Packet
    // leaves holding the fill value.
    got.emplace_back(p.size(), p.Bytes().data()[p.ByteLength() - 1]);
    EXPECT_TRUE(c.DeletePacket(p));
  }
  return got;
}

TEST(IOClient, ZeroByteReceive) {
  struct Case {
    bool udp;
    int64_t expect;
    bool stillOpen;
  };
  // A zero-byte read is an empty datagram on UDP, so the 12 bytes already held are returned and
  // the client stays open. On a stream it returns 0 and closes the client.
  for (const Case& c : {Case{true, 12, true}, Case{false, 0, false}}) {
    FakeClient client(nullptr, 1440, 4320, c.udp);
    client.incoming = {Packet(12, 1), {}};
    ASSERT_EQ(client.RecvFromNetwork(1440), 12);
    EXPECT_EQ(client.RecvFromNetwork(1440), c.expect) << (c.udp ? "datagram" : "stream");
    EXPECT_EQ(client.IsOpen(), c.stillOpen);
  }
}

TEST(IOClient, ReceiveResults) {
  FakeClient client(nullptr, 1440, 4320, true);
  EXPECT_EQ(client.RecvFromNetwork(1440), 0) << "would block with nothing held";
  client.incoming = {Packet(12, 1)};
  EXPECT_EQ(client.RecvFromNetwork(1440), 12);
  // Would-block is not a failure: the result is the 12 bytes already held.
  EXPECT_EQ(client.RecvFromNetwork(1440), 12) << "would block returns what is held";
  // Capacity 4320 less the 12 bytes held leaves 4308 free, which is not more than the 4308 asked
  // for, so the socket is not read.
  EXPECT_EQ(client.RecvFromNetwork(4320 - 12), 0) << "no read when free <= minFree";
  client.emptyError = EBADF;  // a socket that cannot be used
  client.incoming = {{}};
  EXPECT_EQ(client.RecvFromNetwork(1440), -1);
  EXPECT_FALSE(client.IsOpen());
}

TEST(IOClient, PacketsAreCutAcrossDatagrams) {
  FakeClient client(nullptr, 1440, 4320, true);
  const auto a = Packet(12, 0xA), b = Packet(40, 0xB), c = Packet(16, 0xC);
  const auto all = Concat({a, b, c});
  // First datagram: a and 7 bytes of b; second: the rest of b and 5 bytes of c; third: the rest.
  client.incoming = {{all.begin(), all.begin() + 19}, {all.begin() + 19, all.begin() + 57}, {all.begin() + 57, all.end()}};
  client.RecvFromNetwork(1440);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{3, 0xA}}));
  client.RecvFromNetwork(1440);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{10, 0xB}}));
  // The 5 bytes of c wait, unparsed, for the third datagram.
  EXPECT_EQ(client.Used(), 5u);
  client.RecvFromNetwork(1440);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{4, 0xC}}));
  EXPECT_EQ(client.Used(), 0u);
}

TEST(IOClient, DeletePacketOnlyRemovesTheFront) {
  FakeClient client(nullptr, 1440, 4320, true);
  client.incoming = {Concat({Packet(12, 1), Packet(16, 2)})};
  client.RecvFromNetwork(1440);
  // The second packet starts at offset 12 of the input and is not the front, so removing it is
  // refused, as is removing an invalid packet.
  const kivo::KivoPacket second(client.Input() + 12, 16);
  EXPECT_FALSE(client.DeletePacket(second));
  EXPECT_FALSE(client.DeletePacket(kivo::KivoPacket()));
  EXPECT_EQ(client.Used(), 28u);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{3, 1}, {4, 2}}));
}

TEST(IOClient, BatchOfFrontPacketsThenRemoval) {
  FakeClient client(nullptr, 1440, 4320, true);
  // The trailing {5,0,0} claims 5 words (20 bytes) but only 3 bytes are present. That leaves 3
  // whole packets totalling 12+16+20=48 bytes.
  client.incoming = {Concat({Packet(12, 1), Packet(16, 2), Packet(20, 3), {5, 0, 0}})};
  client.RecvFromNetwork(1440);
  kivo::KivoPacket batch[8];
  uint64_t bytes = 0;
  ASSERT_EQ(client.FrontPackets(batch, 8, bytes), 3u);
  EXPECT_EQ(bytes, 48u);
  EXPECT_EQ(batch[2].size(), 5);
  client.RemoveFront(bytes);
  EXPECT_EQ(client.Used(), 3u) << "the partial packet stays";
}

TEST(IOClient, OutOfStepDiscardsWhatIsBuffered) {
  for (uint8_t bad : {0, 1, 2}) {
    FakeClient client(nullptr, 1440, 4320, true);
    LinkCounterState clientCounters;  // the link's counters
    client.counters = &clientCounters;
    auto junk = Packet(12, 9);
    junk[0] = bad;
    // A size byte of 0, 1 or 2 in the middle packet makes the client keep the first packet,
    // discard everything after it in that datagram, and count one discard.
    client.incoming = {Concat({Packet(12, 1), junk, Packet(16, 2)}), Packet(12, 3)};
    const uint64_t before = clientCounters.Read().outOfStepDiscards;
    client.RecvFromNetwork(1440);
    EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{3, 1}})) << int(bad);
    EXPECT_EQ(client.Used(), 0u);
    EXPECT_EQ(clientCounters.Read().outOfStepDiscards - before, 1u);
    client.RecvFromNetwork(1440);
    EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{3, 3}})) << "back in step with the next datagram";
  }
}

TEST(IOClient, DatagramLargerThanFreeSpaceIsDroppedWholeAndCounted) {
  FakeClient client(nullptr, 1440, 4320, true);
  LinkCounterState clientCounters;  // the link's counters
  client.counters = &clientCounters;
  std::vector<uint8_t> big;
  for (int i = 0; i < 5; ++i) big = Concat({big, Packet(1000, static_cast<uint8_t>(i))});  // 5000 bytes
  // 5000 bytes is more than the 4320-byte input capacity.
  client.incoming = {Packet(12, 1), big, Packet(16, 2)};
  const LinkCounters before = clientCounters.Read();
  EXPECT_EQ(client.RecvFromNetwork(1440), 12);
  EXPECT_EQ(client.RecvFromNetwork(1440), 12) << "nothing of the big datagram is kept";
  // 12 bytes were held and 16 more arrive, so 28 is returned.
  EXPECT_EQ(client.RecvFromNetwork(1440), 28);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{3, 1}, {4, 2}}));
  const LinkCounters after = clientCounters.Read();
  EXPECT_EQ(after.oversizeDrops - before.oversizeDrops, 1u);
  // The dropped datagram is still counted as received.
  EXPECT_EQ(after.datagramsReceived - before.datagramsReceived, 3u);
}

TEST(IOClient, StreamReadTakesOnlyWhatFits) {
  FakeClient client(nullptr, 1024, 1024, false);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) bytes = Concat({bytes, Packet(400, static_cast<uint8_t>(i))});
  client.incoming = {bytes};
  // 1200 stream bytes meet a 1024-byte input. Two whole 400-byte packets (size 100) come out, and
  // 224 bytes of the third stay held.
  EXPECT_EQ(client.RecvFromNetwork(0), 1024);
  EXPECT_EQ(Drain(client), (std::vector<std::pair<int, int>>{{100, 0}, {100, 1}}));
}

}  // namespace
}  // namespace Network
