/*
 * Checks how a received byte stream is cut into packets. Byte 0 of each packet is its length in
 * 4-byte words, and 3 words (the 12-byte header) is the smallest valid value. FrontFrame sorts the
 * front of a buffer into a whole packet, too few bytes, or out of step. PacketFramer buffers
 * appended or directly received bytes, offers only complete packets through Front or Drain,
 * removes exactly those, and on a bad size byte discards what it holds and counts the event.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/Framing.h"
#include "protocol/KivoPacket.h"

namespace kivo {
namespace {

TEST(Framing, OffersWholePacketsOnly) {
  // The first packet is 3 words and fully present in 12 bytes. Only 5 of the second packet's 12
  // bytes follow.
  std::vector<uint8_t> buf = {3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 3, 1, 0, 0, 0};
  // Seven bytes do not reach the 12 that the size byte announces.
  EXPECT_EQ(FrontFrame(buf.data(), 7).kind, Frame::Kind::NeedMore);
  const Frame f = FrontFrame(buf.data(), 12);
  EXPECT_EQ(f.kind, Frame::Kind::Packet);
  EXPECT_EQ(f.length, 12u);
  // One packet and the first 5 bytes of the next: the second waits for the rest.
  EXPECT_EQ(FrontFrame(buf.data() + 12, 5).kind, Frame::Kind::NeedMore);
}

// A size below 3 words cannot hold even the header, so it is out of step whatever follows. The
// 1-byte case shows this is decided from the first byte alone.
TEST(Framing, SizeBelowHeaderIsOutOfStep) {
  for (uint8_t size : {0, 1, 2}) {
    const uint8_t buf[12] = {size};
    EXPECT_EQ(FrontFrame(buf, 12).kind, Frame::Kind::OutOfStep) << int(size);
    EXPECT_EQ(FrontFrame(buf, 1).kind, Frame::Kind::OutOfStep) << int(size);
  }
}

TEST(KivoPacket, HeaderFieldsAndSizeRule) {
  // Time 0x03E8 = 1000 sits at bytes 4..7, processor 150 at byte 8, and id 0x7FFF at 10..11.
  const uint8_t bytes[] = {3, 1, 0, 0, 0xE8, 0x03, 0, 0, 150, 0, 0xFF, 0x7F};
  const KivoPacket p(bytes, sizeof bytes);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.time(), 1000u);
  EXPECT_EQ(p.propertyProcessor(), 150);
  EXPECT_EQ(p.propertyId(), 0x7FFF);
  // PacketWords rounds header plus payload up to whole words: 12 + 138 = 150 gives 38, 12 + 874 =
  // 886 gives 222, and 12 + 1008 = 1020 gives 255, the largest count.
  EXPECT_EQ(PacketWords(138), 38u);
  EXPECT_EQ(PacketWords(874), 222u);
  EXPECT_EQ(PacketWords(16 + 4 * 248), 255u);
}

}  // namespace
}  // namespace kivo

#include "protocol/PacketFramer.h"

namespace kivo {
namespace {

// A 3-word request addressed to (1, module, 0xFFFF).
std::vector<uint8_t> Request(uint8_t module) { return {3, 0, 0, 0, 0, 0, 0, 0, 1, module, 0xFF, 0xFF}; }

// Each case feeds a fresh framer a prefix of two back-to-back 12-byte requests to modules 7 and 8.
// Draining must offer only complete packets, in order, and leave any unfinished tail buffered.
TEST(PacketFramer, OffersOnlyWholePacketsAndRemovesExactlyThem) {
  struct Case {
    const char* name;
    size_t fed;              // bytes of two back-to-back requests fed so far
    size_t packetsOffered;   // whole packets drained
    size_t bufferedAfter;    // bytes left after draining
  };
  const Case cases[] = {
      {"7 bytes of a request", 7, 0, 7},
      {"exactly one request", 12, 1, 0},
      {"one request and 5 bytes of the next", 17, 1, 5},
      {"both requests", 24, 2, 0},
  };
  std::vector<uint8_t> stream = Request(7);
  const auto second = Request(8);
  stream.insert(stream.end(), second.begin(), second.end());
  for (const Case& c : cases) {
    PacketFramer framer(1024);
    ASSERT_EQ(framer.Append(stream.data(), c.fed), c.fed);
    std::vector<uint8_t> modules;
    EXPECT_EQ(framer.Drain([&](const KivoPacket& p) { modules.push_back(p.propertyModule()); }),
              c.packetsOffered)
        << c.name;
    EXPECT_EQ(framer.Buffered(), c.bufferedAfter) << c.name;
    // The module numbers show that packets come out in arrival order.
    for (size_t i = 0; i < modules.size(); ++i) EXPECT_EQ(modules[i], 7 + i) << c.name;
    // No case has a bad size byte, so the out-of-step count stays 0.
    EXPECT_EQ(framer.OutOfStepCount(), 0u) << c.name;
  }
}

// A 255-word packet of 1020 bytes is fed 100 bytes at a time. Front has nothing to offer until the
// final 20 bytes arrive.
TEST(PacketFramer, PartialPacketCompletesAcrossAppends) {
  PacketFramer framer(1024);
  std::vector<uint8_t> big(255 * 4, 0xAB);
  big[0] = 255;
  for (size_t off = 0; off < big.size(); off += 100) {
    EXPECT_FALSE(framer.Front().has_value());
    const size_t n = std::min<size_t>(100, big.size() - off);
    framer.Append(big.data() + off, n);
  }
  const auto p = framer.Front();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ByteLength(), 1020u);
  // PopFront removes exactly that packet, leaving the buffer empty.
  framer.PopFront();
  EXPECT_EQ(framer.Buffered(), 0u);
}

// A size byte of 0, 1 or 2 at the front makes the framer drop all 16 buffered bytes, including the
// 3-word packet start at offset 12, and count one out-of-step event.
TEST(PacketFramer, SizeBelowHeaderDiscardsBufferedBytesAndCounts) {
  for (uint8_t size : {0, 1, 2}) {
    PacketFramer framer(1024);
    std::vector<uint8_t> bytes = {size, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 1, 0, 0};
    framer.Append(bytes.data(), bytes.size());
    EXPECT_FALSE(framer.Front().has_value()) << int(size);
    EXPECT_EQ(framer.Buffered(), 0u) << int(size);
    EXPECT_EQ(framer.OutOfStepCount(), 1u) << int(size);
    // The next whole packet is offered normally: the link is back in step, never stalled.
    const auto req = Request(3);
    framer.Append(req.data(), req.size());
    ASSERT_TRUE(framer.Front().has_value()) << int(size);
    EXPECT_EQ(framer.Front()->propertyModule(), 3);
  }
}

TEST(PacketFramer, ReceivesStraightIntoTheBufferAndNeverOverfills) {
  PacketFramer framer(10);  // raised to one largest packet
  EXPECT_EQ(framer.Capacity(), kMaxPacketBytes);
  // One hundred 12-byte requests give 1200 bytes, more than the buffer can hold at once.
  std::vector<uint8_t> many;
  for (int i = 0; i < 100; ++i) {
    const auto r = Request(static_cast<uint8_t>(i));
    many.insert(many.end(), r.begin(), r.end());
  }
  size_t fed = 0, drained = 0;
  // Each round copies at most WriteRoom bytes to WritePtr, commits them and drains. Draining frees
  // room for the next round, so all 100 packets pass through without the buffer overfilling.
  while (fed < many.size()) {
    const size_t room = framer.WriteRoom();
    const size_t n = std::min(room, many.size() - fed);
    std::memcpy(framer.WritePtr(), many.data() + fed, n);
    framer.Commit(n);
    fed += n;
    drained += framer.Drain([](const KivoPacket&) {});
  }
  EXPECT_EQ(drained, 100u);
  // Appending 1200 bytes to the now empty framer accepts only what fits, kMaxPacketBytes, and
  // returns that count.
  EXPECT_EQ(framer.Append(many.data(), many.size()), kMaxPacketBytes);
}

}  // namespace
}  // namespace kivo
