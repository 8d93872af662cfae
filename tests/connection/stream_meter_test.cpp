// The stream meter's accounting of continuous time steps and event sequence counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "connection/StreamMeter.h"
#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

namespace {

std::vector<uint8_t> DataPacket(uint8_t module, uint8_t stream, uint8_t type, uint32_t time,
                                uint16_t seqOrFlags) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 5;
  p[1] = 1;
  p[2] = module;
  p[3] = stream;
  kivo::StoreLE32(&p[4], time);
  p[8] = type;
  kivo::StoreLE16(&p[10], seqOrFlags);
  return p;
}

void Feed(StreamMeter& meter, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<kivo::KivoPacket> views;
  for (const auto& p : packets) views.emplace_back(p.data(), p.size());
  meter.ProcKivoPackets(views.data(), views.size());
}

StreamMeter::Counts CountsOf(const std::vector<StreamMeter::StreamCounts>& all, unsigned m, unsigned s) {
  for (const auto& c : all)
    if (c.module == m && c.stream == s) return c.counts;
  return {};
}

TEST(StreamMeter, ContinuousStepsAgainstThePeriod) {
  StreamMeter meter;
  meter.SetPeriod(3, 2, 30);
  Feed(meter, {DataPacket(3, 2, 1, 0, 0)});  // before Start: not counted
  meter.Start();
  // 100, 130, (160 lost), 190, 190 again, 250 (220 lost), flagged 0x04 ignored, 280.
  Feed(meter, {DataPacket(3, 2, 1, 100, 0), DataPacket(3, 2, 1, 130, 0), DataPacket(3, 2, 1, 190, 0),
               DataPacket(3, 2, 1, 190, 0), DataPacket(3, 2, 1, 250, 0), DataPacket(3, 2, 1, 999, 0x04),
               DataPacket(3, 2, 1, 280, 0)});
  const auto all = meter.Stop();
  ASSERT_EQ(all.size(), 1u);
  const auto c = CountsOf(all, 3, 2);
  EXPECT_EQ(c.packets, 6u);
  EXPECT_EQ(c.gaps, 2u);
  EXPECT_EQ(c.missing, 2u);
  EXPECT_EQ(c.repeats, 1u);
}

TEST(StreamMeter, ContinuousAcrossTheClockWrap) {
  StreamMeter meter;
  meter.SetPeriod(1, 1, 1);
  meter.Start();
  Feed(meter, {DataPacket(1, 1, 1, 0xFFFFFFFEu, 0), DataPacket(1, 1, 1, 0xFFFFFFFFu, 0),
               DataPacket(1, 1, 1, 2, 0)});
  const auto c = CountsOf(meter.Stop(), 1, 1);
  EXPECT_EQ(c.packets, 3u);
  EXPECT_EQ(c.gaps, 1u);
  EXPECT_EQ(c.missing, 2u);  // 0 and 1
}

TEST(StreamMeter, EventSequenceSteps) {
  struct Case {
    uint16_t first, second;
    uint64_t gaps, missing, repeats;
  };
  for (const Case t : {Case{0xFFFF, 0x0000, 0, 0, 0}, Case{0xFFFE, 0x0001, 1, 2, 0}, Case{5, 5, 0, 0, 1},
                       Case{5, 4, 0, 0, 1}, Case{10, 20, 1, 9, 0}}) {
    for (const uint8_t type : {uint8_t{2}, uint8_t{6}}) {
      StreamMeter meter;
      meter.Start();
      Feed(meter, {DataPacket(4, 9, type, 1, t.first), DataPacket(4, 9, type, 2, t.second)});
      const auto c = CountsOf(meter.Stop(), 4, 9);
      EXPECT_EQ(c.packets, 2u);
      EXPECT_EQ(c.gaps, t.gaps) << t.first << "->" << t.second;
      EXPECT_EQ(c.missing, t.missing) << t.first << "->" << t.second;
      EXPECT_EQ(c.repeats, t.repeats) << t.first << "->" << t.second;
    }
  }
}

TEST(StreamMeter, ConfigurationAndOperatorPacketsAreNotStreams) {
  StreamMeter meter;
  meter.Start();
  auto config = DataPacket(3, 0, 1, 5, 0);   // stream 0: configuration
  auto op = DataPacket(3, 2, 1, 5, 0);
  op[1] = 130;                               // an operator application
  Feed(meter, {config, op});
  EXPECT_TRUE(meter.Stop().empty());
  EXPECT_NE(meter.NetworkThreadId(), 0);
}

}  // namespace
