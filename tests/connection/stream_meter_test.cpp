// The stream meter's accounting of continuous time steps and event sequence counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "connection/StreamMeter.h"
#include "protocol/ByteView.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoStreamDescriptors.h"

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
                       Case{5, 4, 0, 0, 1}, Case{10, 20, 1, 9, 0}, Case{500, 3, 0, 0, 0}, Case{0x7000, 0, 0, 0, 0}}) {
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

// Module 0's time packet.
std::vector<uint8_t> TimePacket(uint32_t time) { return DataPacket(0, 1, 0, time, 0); }

// The instrument clock under the cache's rules: a packet hours ahead is dropped, a reset
// starts the measure again without a gap, and a stream that stops while the clock runs on
// shows as missing samples up to the clock.
TEST(StreamMeter, ClockResetFutureStampAndAStoppedStream) {
  StreamMeter meter;
  meter.SetPeriod(3, 2, 30);
  Feed(meter, {TimePacket(900000)});
  meter.Start();
  const uint32_t threeHours = 3u * 3600u * 30000u;
  Feed(meter, {DataPacket(3, 2, 1, 900000, 0), DataPacket(3, 2, 1, 900030, 0), DataPacket(3, 2, 1, 900060 + threeHours, 0),
               DataPacket(3, 2, 1, 900060, 0), DataPacket(4, 9, 2, 900061, 40000), TimePacket(0),
               DataPacket(3, 2, 1, 30, 0), DataPacket(4, 9, 2, 31, 0), DataPacket(3, 2, 1, 60, 0),
               DataPacket(3, 2, 1, 120, 0), DataPacket(4, 9, 2, 121, 1)});
  std::vector<std::vector<uint8_t>> clock;
  for (uint32_t t = 150; t <= 6150; t += 30) clock.push_back(TimePacket(t));
  Feed(meter, clock);
  const auto all = meter.Stop();
  const auto c = CountsOf(all, 3, 2);
  EXPECT_EQ(c.packets, 6u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.gaps, 2u);                 // 90 lost after the reset, then the stop
  EXPECT_EQ(c.missing, 1u + 201u);       // (6150 - 120) / 30 samples since its last one
  EXPECT_EQ(c.silentTicks, 6030u);
  const auto e = CountsOf(all, 4, 9);    // the counter's restart is not a loss
  EXPECT_EQ(e.gaps, 0u);
  EXPECT_EQ(e.restarts, 0u);
  const StreamMeter::ClockCounts clockCounts = meter.Clock();
  EXPECT_EQ(clockCounts.resets, 1u);
  EXPECT_EQ(clockCounts.dropped, 2u);    // the future packet and the first time packet after the reset
  EXPECT_EQ(clockCounts.ticks, 61u + (6150u - 30u));  // before the reset, then from its confirmation
  EXPECT_EQ(clockCounts.time, 6150u);
}

// A new sample period reported by the stream's descriptor is followed in packet order; the
// packets at the new period that arrived before the report are not gaps either.
TEST(StreamMeter, PeriodChangeIsNotAGap) {
  StreamMeter meter;
  meter.SetStreamBlock(3, 100);  // stream 2 is described by property 101
  meter.SetPeriod(3, 2, 30);
  meter.Start();
  kivo::KivoOutputStreamDesc::Fields f;
  f.streamType = kivo::KIVO_STREAM_TYPE_CONTINUOUS;
  f.samplePeriod = 60;
  f.channelCount = 1;
  f.shortName = "lfp";
  const std::vector<uint8_t> payload = kivo::KivoOutputStreamDesc::Build(f);
  const std::vector<uint8_t> desc = kivo::BuildPropertyReport(3, 101, 200, kivo::ByteView(payload.data(), payload.size()));
  Feed(meter, {DataPacket(3, 2, 1, 0, 0), DataPacket(3, 2, 1, 30, 0), DataPacket(3, 2, 1, 60, 0),
               DataPacket(3, 2, 1, 120, 0), DataPacket(3, 2, 1, 180, 0), desc, DataPacket(3, 2, 1, 240, 0),
               DataPacket(3, 2, 1, 360, 0)});
  const auto c = CountsOf(meter.Stop(), 3, 2);
  EXPECT_EQ(c.packets, 7u);
  EXPECT_EQ(c.periodChanges, 1u);
  EXPECT_EQ(c.gaps, 1u);  // only the real one: 300 lost
  EXPECT_EQ(c.missing, 1u);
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
