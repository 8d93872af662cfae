/*
 * Checks the writers and readers for continuous sample packets, the sequence counter arithmetic,
 * and the fixed-layout segment and digital event records, all against hand-built little-endian
 * byte images. Continuous packets are built in two ways: by the whole-packet writers, and by the
 * frame builder whose sample area the caller then fills with StoreLE16 or StoreLEFloat. Both ways
 * must give the same bytes. Each writer returns the number of bytes written, and every case that
 * exceeds a 255-word packet, lacks room or has no destination expects zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/KivoDataPackets.h"

namespace kivo {
namespace {

using Bytes = std::vector<uint8_t>;

// Each length is a 12-byte header plus channels times 2 (int16) or 4 (float) bytes, rounded up to
// a multiple of 4. For example, 3 int16 channels give 12 + 6 = 18, padded to 20. 504 int16 or 252
// float channels give exactly 1020, the most a one-byte word count can express, and one channel
// more gives 0.
TEST(ContinuousPackets, LengthsFollowChannelCountAndType) {
  std::vector<int16_t> s(504);
  std::vector<float> f(252);
  // Four bytes larger than the largest packet, so the 505 and 253 channel cases fail on the packet
  // limit rather than on the destination size.
  uint8_t out[kMaxPacketBytes + 4];
  const struct {
    bool isFloat;
    size_t channels;
    size_t bytes;  // 0: cannot be expressed
  } cases[] = {{false, 32, 76}, {true, 32, 140}, {false, 3, 20}, {false, 0, 12},
               {false, 504, 1020}, {false, 505, 0}, {true, 252, 1020}, {true, 253, 0}};
  for (const auto& c : cases) {
    const size_t n = c.isFloat
                         ? WriteContinuousFloatPacket(out, sizeof out, 3, 2, 99, f.data(), c.channels)
                         : WriteContinuousInt16Packet(out, sizeof out, 3, 2, 99, s.data(), c.channels);
    EXPECT_EQ(n, c.bytes) << c.channels << (c.isFloat ? " float" : " int16");
    // Byte 0 holds the packet length in 4-byte words, so four times it must equal the returned
    // size.
    if (n) EXPECT_EQ(out[0] * 4u, n);
  }
  // Too small a destination writes nothing.
  EXPECT_EQ(WriteContinuousInt16Packet(out, 75, 3, 2, 99, s.data(), 32), 0u);
}

TEST(ContinuousPackets, HeaderSamplesAndPadding) {
  const int16_t s[3] = {-2, 0x1234, -32768};
  // The 0xEE fill shows that the writer zeroes the two trailing padding bytes itself.
  Bytes out(20, 0xEE);
  ASSERT_EQ(WriteContinuousInt16Packet(out.data(), out.size(), 7, 4, 0x01020304, s, 3, 0x01), 20u);
  // The time 0x01020304 is stored least significant byte first at 4..7, the samples follow from
  // offset 12 (-2 as FE FF, -32768 as 00 80), and the last two bytes are padding.
  EXPECT_EQ(out, (Bytes{5, 1, 7, 4, 4, 3, 2, 1, 1, 0, 1, 0, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80, 0, 0}));
  const KivoContinuousPacket p(KivoPacket(out.data(), out.size()));
  int16_t got[8] = {};
  // Asking for more channels than the packet holds copies only what is there.
  EXPECT_EQ(p.CopyInt16(got, 8), 4u);
  EXPECT_EQ(got[2], -32768);
  EXPECT_EQ(p.Int16Sample(1), 0x1234);
  // Index 4 is past the four slots, so there is no value.
  EXPECT_FALSE(p.Int16Sample(4).has_value());

  const float fl[2] = {1.5f, -32768.0f};
  Bytes fo(20);
  // Two floats take 12 + 8 = 20 bytes, with no padding needed.
  ASSERT_EQ(WriteContinuousFloatPacket(fo.data(), fo.size(), 2, 5, 7, fl, 2), 20u);
  const KivoContinuousPacket fp(KivoPacket(fo.data(), fo.size()));
  float fgot[2];
  EXPECT_EQ(fp.CopyFloat(fgot, 2), 2u);
  EXPECT_EQ(fgot[0], 1.5f);
  EXPECT_EQ(fgot[1], -32768.0f);
}

// Written in place: the frame (header, flag byte, padding) from the builder, the samples by
// the producer; the bytes equal those of the whole-packet writer.
TEST(ContinuousPackets, FrameWrittenInPlace) {
  // The four spare bytes beyond the 20 passed to the builder must still read 0xEE afterwards.
  Bytes out(24, 0xEE);
  // After the time come the channel count 3 and the sample width 2. The caller stores the samples
  // at 12..17 afterwards, and the result must equal the image from the previous test.
  ASSERT_EQ(WriteContinuousPacketFrame(out.data(), 20, 7, 4, 0x01020304, 3, 2, 0x01), 20u);
  StoreLE16(&out[12], 0xFFFE);
  StoreLE16(&out[14], 0x1234);
  StoreLE16(&out[16], 0x8000);
  EXPECT_EQ(out, (Bytes{5, 1, 7, 4, 4, 3, 2, 1, 1, 0, 1, 0, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80, 0, 0,
                        0xEE, 0xEE, 0xEE, 0xEE}));

  const float fl[2] = {1.5f, -32768.0f};
  Bytes whole(20), inPlace(20, 0xEE);
  ASSERT_EQ(WriteContinuousFloatPacket(whole.data(), whole.size(), 2, 5, 7, fl, 2), 20u);
  // Width 4 builds a frame for float samples. Its two samples go at offsets 12 and 16.
  ASSERT_EQ(WriteContinuousPacketFrame(inPlace.data(), inPlace.size(), 2, 5, 7, 2, 4), 20u);
  StoreLEFloat(&inPlace[12], fl[0]);
  StoreLEFloat(&inPlace[16], fl[1]);
  EXPECT_EQ(inPlace, whole);

  // What cannot be expressed writes nothing.
  uint8_t big[kMaxPacketBytes + 4];
  // 504 two-byte samples reach exactly 1020 bytes. 505 two-byte or 253 four-byte samples exceed
  // that, width 3 is refused, and a 75-byte destination or a null pointer gets nothing because 76
  // bytes are needed.
  EXPECT_EQ(WriteContinuousPacketFrame(big, sizeof big, 1, 1, 0, 504, 2), 1020u);
  EXPECT_EQ(WriteContinuousPacketFrame(big, sizeof big, 1, 1, 0, 505, 2), 0u);
  EXPECT_EQ(WriteContinuousPacketFrame(big, sizeof big, 1, 1, 0, 253, 4), 0u);
  EXPECT_EQ(WriteContinuousPacketFrame(big, sizeof big, 1, 1, 0, 3, 3), 0u);
  EXPECT_EQ(WriteContinuousPacketFrame(big, 75, 1, 1, 0, 32, 2), 0u);
  EXPECT_EQ(WriteContinuousPacketFrame(nullptr, 76, 1, 1, 0, 32, 2), 0u);
}

// Only bits 0x04 and 0x08 of the flag byte decide the result: a byte with either bit set is not a
// sample, while 0xF3, which has every other bit set, still is.
TEST(ContinuousPackets, FlagMaskDecidesWhatIsASample) {
  const struct {
    uint8_t flagByte;
    bool sample;
  } cases[] = {{0x00, true}, {0x01, true}, {0x02, true}, {0xF3, true},
               {0x04, false}, {0x08, false}, {0x0C, false}, {0xFF, false}};
  const int16_t s[2] = {1, 2};
  for (const auto& c : cases) {
    uint8_t out[16];
    // Two int16 channels need 12 + 4 = 16 bytes, exactly the size of this buffer.
    WriteContinuousInt16Packet(out, sizeof out, 1, 1, 0, s, 2, c.flagByte);
    EXPECT_EQ(KivoContinuousPacket(KivoPacket(out, sizeof out)).IsSample(), c.sample)
        << int(c.flagByte);
  }
}

// The step is next minus previous modulo 65536. Loss is the step minus 1, and only when the step
// lies in 1..0x7FFF, so a repeat or any step of 0x8000 or more counts no loss.
TEST(SequenceCounter, StepsAndLostPackets) {
  const struct {
    uint16_t previous, next;
    uint16_t step;
    uint32_t lost;
  } cases[] = {
      {0xFFFF, 0x0000, 1, 0},       // wraps: consecutive
      {0xFFFE, 0x0001, 3, 2},       // step of 3 across the wrap
      {10, 11, 1, 0},
      {10, 12, 2, 1},
      {10, 10, 0, 0},               // repeated
      {10, 9, 0xFFFF, 0},           // one back
      {0, 0x7FFF, 0x7FFF, 0x7FFE},  // the largest gap
      {0, 0x8000, 0x8000, 0},       // half the counter or more: a step back, not a loss
      {0, 0xFFFE, 0xFFFE, 0},       // a restart of the counter
      {5, 3, 0xFFFE, 0},            // two back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SequenceStep(c.previous, c.next), c.step) << c.previous << "->" << c.next;
    EXPECT_EQ(LostBetween(c.previous, c.next), c.lost) << c.previous << "->" << c.next;
  }
}

// Word count 30 covers a 16-byte header plus 52 two-byte samples (120 bytes). The time sits at
// 4..7, the sequence at 10..11, the unit at 12..13, and the samples start at 16, so sample 51
// lands at 16 + 2 * 51 = 118.
TEST(SegmentRecords, BuiltAtTheProtocolOffsets) {
  int16_t wave[52];
  for (int k = 0; k < 52; ++k) wave[k] = int16_t(k * 100 - 2600);
  const auto r = KivoSegmentDataPacketFixed::Build(3, 40, 0xA0B0C0D0, 0xFFFF, 0x0102, wave);
  const Bytes head(r.bytes, r.bytes + 16);
  EXPECT_EQ(head, (Bytes{30, 1, 3, 40, 0xD0, 0xC0, 0xB0, 0xA0, 2, 0, 0xFF, 0xFF, 0x02, 0x01, 0, 0}));
  EXPECT_EQ(r.bytes[16], uint8_t(-2600 & 0xFF));
  EXPECT_EQ(r.bytes[118], uint8_t(2500 & 0xFF));
  EXPECT_EQ(r.sample(51), 2500);
  // An index past the 52 samples reads as 0 rather than failing.
  EXPECT_EQ(r.sample(52), 0);
  const KivoPacket p(r.bytes, sizeof r.bytes);
  EXPECT_EQ(PacketSequence(p), 0xFFFF);
  EXPECT_EQ(p.streamType(), kStreamSegment);

  // A short packet is copied as far as it goes; the rest of the record stays zero.
  const auto shortRec = KivoSegmentDataPacketFixed::FromPacket(ByteView(r.bytes, 20));
  EXPECT_EQ(shortRec.sample(1), wave[1]);
  EXPECT_EQ(shortRec.sample(2), 0);
  EXPECT_EQ(shortRec.unit(), 0x0102);
}

// The expected image has word count 7 for 28 bytes and time 30000 = 0x7530 at 4..7. The sequence
// is at 10..11, the reason at 12..13, the parallel word at 14..15 and sma1..sma4 as 16-bit values
// at 16..23, followed by four zero bytes.
TEST(DigitalEventRecords, BuiltAtTheProtocolOffsets) {
  KivoDigitalEventPacket::Fields f;
  f.module = 34;
  f.time = 30000;
  f.sequence = 7;
  f.reason = 0;  // still a valid event
  f.parallel = 0xBEEF;
  f.sma1 = 1;
  f.sma2 = 2;
  f.sma3 = 3;
  f.sma4 = 4;
  const auto r = KivoDigitalEventPacket::Build(f);
  const Bytes bytes(r.bytes, r.bytes + 28);
  EXPECT_EQ(bytes, (Bytes{7, 1, 34, 1, 0x30, 0x75, 0, 0, 6, 0, 7, 0, 0, 0, 0xEF, 0xBE,
                          1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0}));
  // Reading the built record back must return every field as it was set.
  const auto back = KivoDigitalEventPacket::FromPacket(ByteView(r.bytes, 28));
  EXPECT_EQ(back.parallel(), 0xBEEF);
  EXPECT_EQ(back.sma4(), 4);
  EXPECT_EQ(back.reason(), 0);
  EXPECT_EQ(back.time(), 30000u);
}

}  // namespace
}  // namespace kivo
