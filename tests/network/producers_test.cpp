#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "FakeSockets.h"
#include "network/ConfigBuffer.h"
#include "protocol/ByteView.h"

namespace Network {
namespace {

// Packets carry who built them: byte 1 the producer, bytes 4-7 the operation number, byte 8
// the index within the operation, byte 9 the operation's packet count; the payload repeats a
// byte derived from all of these, so any interleaving or half-built packet shows.
uint8_t Fill(uint32_t producer, uint32_t op, uint32_t index) { return static_cast<uint8_t>(producer * 31 + op * 7 + index); }

size_t PacketBytes(uint32_t op, uint32_t index) { return 12 + 4 * ((op * 13 + index * 5) % 60); }
uint32_t PacketsIn(uint32_t op) { return 1 + op % 3; }
bool GivesUp(uint32_t op) { return op % 7 == 3; }  // reserves, half-fills, then abandons

void Build(uint8_t* room, uint32_t producer, uint32_t op, uint32_t index) {
  const size_t bytes = PacketBytes(op, index);
  std::memset(room, Fill(producer, op, index), bytes);
  room[0] = static_cast<uint8_t>(bytes / 4);
  room[1] = static_cast<uint8_t>(producer);
  kivo::StoreLE32(room + 4, op);
  room[8] = static_cast<uint8_t>(index);
  room[9] = static_cast<uint8_t>(PacketsIn(op));
}

void Producer(ConfigRing& ring, uint32_t producer, uint32_t ops) {
  for (uint32_t op = 0; op < ops; ++op) {
    ConfigPacketOperation operation(ring);
    ASSERT_TRUE(operation.ok());
    for (uint32_t i = 0; i < PacketsIn(op); ++i) {
      uint8_t* room = operation.NewConfigPacket(PacketBytes(op, i));
      ASSERT_NE(room, nullptr);
      if (GivesUp(op) && i + 1 == PacketsIn(op)) {
        room[0] = 0;  // half-built, and the operation ends unpublished: must never be sent
        break;
      }
      Build(room, producer, op, i);
    }
    if (!GivesUp(op)) operation.SendConfigPacket();
  }
}

TEST(ConfigBuffer, ConcurrentProducersNeverInterleave) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kOps = 1500;
  ConfigRing ring;
  uint64_t expectBytes = 0;
  for (uint32_t op = 0; op < kOps; ++op) {
    if (GivesUp(op)) continue;
    for (uint32_t i = 0; i < PacketsIn(op); ++i) expectBytes += PacketBytes(op, i);
  }
  expectBytes *= kProducers;

  test::FakeClient sender(&ring, 1440, 64, true);
  std::atomic<bool> producing{true};
  std::thread consumer([&] {
    uint64_t sent = 0;
    while (sent < expectBytes) {
      // Read before sending: a send that finds nothing proves the end only when every
      // producer had finished before it began.
      const bool finished = !producing.load();
      const int64_t n = sender.Send();
      ASSERT_GE(n, 0);
      sent += static_cast<uint64_t>(n);
      if (n == 0 && finished) break;  // everything published is sent
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) producers.emplace_back(Producer, std::ref(ring), p, kOps);
  for (auto& t : producers) t.join();
  producing = false;
  consumer.join();
  ASSERT_EQ(sender.overrunCount, 0);

  // Walk every sent byte: datagrams end on packet boundaries, operations arrive whole and in
  // each producer's order, nothing abandoned arrives.
  std::map<uint32_t, uint32_t> nextOp;
  uint64_t total = 0;
  uint32_t groupProducer = 0, groupOp = 0, groupNext = 0;
  for (const auto& d : sender.sends) {
    size_t at = 0;
    while (at < d.size()) {
      ASSERT_GE(d.size() - at, 12u);
      const size_t bytes = size_t{d[at]} * 4;
      ASSERT_GE(bytes, 12u);
      ASSERT_LE(at + bytes, d.size()) << "a datagram ends inside a packet";
      const uint8_t* p = d.data() + at;
      const uint32_t producer = p[1], op = kivo::LoadLE32(p + 4), index = p[8];
      ASSERT_FALSE(GivesUp(op));
      ASSERT_EQ(bytes, PacketBytes(op, index));
      for (size_t k = 12; k < bytes; ++k) ASSERT_EQ(p[k], Fill(producer, op, index));
      if (groupNext == 0) {
        ASSERT_EQ(index, 0u) << "an operation starts with its first packet";
        ASSERT_EQ(op, nextOp[producer]) << "producer " << producer;
        while (GivesUp(++nextOp[producer])) {
        }
        groupProducer = producer;
        groupOp = op;
      } else {
        ASSERT_EQ(producer, groupProducer) << "packets of two operations interleaved";
        ASSERT_EQ(op, groupOp);
        ASSERT_EQ(index, groupNext);
      }
      groupNext = index + 1 == p[9] ? 0 : index + 1;
      at += bytes;
      total += bytes;
    }
  }
  EXPECT_EQ(total, expectBytes);
  for (uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(nextOp[p], kOps) << p;
}

}  // namespace
}  // namespace Network
