#include <gtest/gtest.h>

#include <vector>

#include "protocol/Framing.h"
#include "protocol/KivoPacket.h"

namespace kivo {
namespace {

TEST(Framing, OffersWholePacketsOnly) {
  std::vector<uint8_t> buf = {3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 3, 1, 0, 0, 0};
  EXPECT_EQ(FrontFrame(buf.data(), 7).kind, Frame::Kind::NeedMore);
  const Frame f = FrontFrame(buf.data(), 12);
  EXPECT_EQ(f.kind, Frame::Kind::Packet);
  EXPECT_EQ(f.length, 12u);
  // One packet and the first 5 bytes of the next: the second waits for the rest.
  EXPECT_EQ(FrontFrame(buf.data() + 12, 5).kind, Frame::Kind::NeedMore);
}

TEST(Framing, SizeBelowHeaderIsOutOfStep) {
  for (uint8_t size : {0, 1, 2}) {
    const uint8_t buf[12] = {size};
    EXPECT_EQ(FrontFrame(buf, 12).kind, Frame::Kind::OutOfStep) << int(size);
    EXPECT_EQ(FrontFrame(buf, 1).kind, Frame::Kind::OutOfStep) << int(size);
  }
}

TEST(KivoPacket, HeaderFieldsAndSizeRule) {
  const uint8_t bytes[] = {3, 1, 0, 0, 0xE8, 0x03, 0, 0, 150, 0, 0xFF, 0x7F};
  const KivoPacket p(bytes, sizeof bytes);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.time(), 1000u);
  EXPECT_EQ(p.propertyProcessor(), 150);
  EXPECT_EQ(p.propertyId(), 0x7FFF);
  EXPECT_EQ(PacketWords(138), 38u);
  EXPECT_EQ(PacketWords(874), 222u);
  EXPECT_EQ(PacketWords(16 + 4 * 248), 255u);
}

}  // namespace
}  // namespace kivo
