// Event rings: appends with jump records, every read form with its order and clearing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cache/SpikeDataBuffer.h"
#include "protocol/KivoDataPackets.h"

namespace {

using kivo::KivoDigitalEventPacket;
using kivo::KivoSegmentDataPacketFixed;
using SegBuf = SpikeDataBuffer<KivoSegmentDataPacketFixed>;

// Event i carries time 1000 + i and unit i, so records can be told apart.
KivoSegmentDataPacketFixed Seg(unsigned i, uint16_t seq) {
  int16_t wave[52] = {};
  wave[0] = static_cast<int16_t>(i);
  return KivoSegmentDataPacketFixed::Build(3, 7, 1000 + i, seq, static_cast<uint16_t>(i), wave);
}

void AppendN(SegBuf& b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const auto s = Seg(i, static_cast<uint16_t>(i));
    b.AddEventPacket(&s, static_cast<int>(i & 0xFFFF));
  }
}

TEST(SpikeDataBuffer, SequenceJumps) {
  struct Case {
    const char* name;
    std::vector<int> seqs;
    std::vector<SegBuf::Gap> gaps;  // (time of the event after the jump, step)
  };
  const std::vector<Case> cases = {
      {"10,11,13", {10, 11, 13}, {{1002, 2}}},
      {"10,11,11", {10, 11, 11}, {}},
      {"0xFFFF,0", {0xFFFF, 0}, {}},
      {"5,4 (one back)", {5, 4}, {}},
      {"0xFFFE,1", {0xFFFE, 1}, {{1001, 3}}},
      {"1,0xFFFF (two back)", {1, 0xFFFF}, {}},
      {"counter restart", {500, 501, 0, 1, 3}, {{1004, 2}}},
      {"largest forward jump", {0, 0x7FFF}, {{1001, 0x7FFF}}},
      {"two jumps", {1, 5, 6, 100}, {{1001, 4}, {1003, 94}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegBuf b(1024);
    for (unsigned i = 0; i < c.seqs.size(); ++i) {
      const auto s = Seg(i, static_cast<uint16_t>(c.seqs[i]));
      b.AddEventPacket(&s, c.seqs[i]);
    }
    EXPECT_EQ(b.GetMissingEvents(), c.gaps);
    EXPECT_EQ(b.Size(), c.seqs.size());  // taking the jump records keeps the events
    EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(c.seqs.size(), 0));
  }
}

// The counter is followed across reads: a jump right after a read is counted for the next
// read, in packets lost (10 -> 50: 39).
TEST(SpikeDataBuffer, FirstEventAfterAClearIsCompared) {
  SegBuf b(8);
  const auto a = Seg(0, 10), z = Seg(1, 50);
  b.AddEventPacket(&a, 10);
  b.GetEventCount();
  b.AddEventPacket(&z, 50);
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(1, 39));
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(0, 0));
}

// After a clock reset the counter starts again: the next event is not compared with the one
// before it, the ones after it are.
TEST(SpikeDataBuffer, RestartedSequenceIsNotAJump) {
  SegBuf b(8);
  const std::vector<int> before = {10, 11}, after = {40000, 40001, 40003};
  unsigned i = 0;
  for (const int seq : before) {
    const auto s = Seg(i++, static_cast<uint16_t>(seq));
    b.AddEventPacket(&s, seq);
  }
  b.RestartSequence();
  for (const int seq : after) {
    const auto s = Seg(i++, static_cast<uint16_t>(seq));
    b.AddEventPacket(&s, seq);
  }
  EXPECT_EQ(b.GetMissingEvents(), (std::vector<SegBuf::Gap>{{1004, 2}}));
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(5, 0));
}

TEST(SpikeDataBuffer, CopyingReadTakesTheNewestOldestFirst) {
  struct Case {
    unsigned appended, max;
    unsigned firstCopied, copied;
  };
  const std::vector<Case> cases = {
      {1500, 1024, 476, 1024},
      {25, 10, 15, 10},
      {3, 1024, 0, 3},
      {1500, 2000, 476, 1024},  // never more than the ring holds
      {0, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appended);
    SegBuf b(1024);
    AppendN(b, c.appended);
    std::vector<KivoSegmentDataPacketFixed> out(c.max + 1, Seg(9999, 0));
    std::vector<int> seq(c.max + 1, -1);
    EXPECT_EQ(b.GetEventPackets(out.data(), seq.data(), c.max), c.appended);
    for (unsigned i = 0; i < c.copied; ++i) {
      ASSERT_EQ(out[i].time(), 1000 + c.firstCopied + i) << i;
      ASSERT_EQ(seq[i], static_cast<int>(c.firstCopied + i));
      ASSERT_EQ(out[i].unit(), static_cast<uint16_t>(c.firstCopied + i));
    }
    EXPECT_EQ(out[c.copied].time(), 1000u + 9999u);  // nothing past the copied records
    EXPECT_EQ(seq[c.copied], -1);
    EXPECT_EQ(b.Size(), 0u);
  }
  // Without a sequence array; with a null output everything is discarded.
  SegBuf b(1024);
  AppendN(b, 5);
  KivoSegmentDataPacketFixed one[2];
  EXPECT_EQ(b.GetEventPackets(one, nullptr, 2), 5u);
  EXPECT_EQ(one[1].time(), 1004u);
  AppendN(b, 5);
  EXPECT_EQ(b.GetEventPackets(nullptr, nullptr, 2), 0u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(0, 0));
}

TEST(SpikeDataBuffer, TakingAllIsInSlotOrder) {
  SegBuf b(1024);
  AppendN(b, 1500);
  // Jumps: none (sequences follow 0..1499). Add one jump to see it counted.
  const auto j = Seg(1500, 1600);
  b.AddEventPacket(&j, 1600);
  auto [records, events, lost] = b.GetEventPackets();
  EXPECT_EQ(events, 1501u);
  EXPECT_EQ(lost, 100u);  // 1500 .. 1599
  // The read resets the loss it reports; the totals for the link's health stay.
  EXPECT_EQ(b.GapsTotal(), 1u);
  EXPECT_EQ(b.LostTotal(), 100u);
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(0, 0));
  EXPECT_EQ(b.GapsTotal(), 1u);
  ASSERT_EQ(records.size(), 1024u);
  // Slot 0 holds event 1024, slot 477 the last one (1500), then 477..1023 follow.
  EXPECT_EQ(records[0].time(), 1000u + 1024);
  EXPECT_EQ(records[476].time(), 1000u + 1500);
  EXPECT_EQ(records[477].time(), 1000u + 477);
  EXPECT_EQ(records[1023].time(), 1000u + 1023);
  auto again = b.GetEventPackets();
  EXPECT_TRUE(std::get<0>(again).empty());
  EXPECT_EQ(std::get<1>(again), 0u);
  EXPECT_EQ(std::get<2>(again), 0u);

  // Exactly the text's case: 1500 events, slot order 1024..1499 then 476..1023.
  SegBuf c(1024);
  AppendN(c, 1500);
  auto block = c.GetEventPackets();
  const auto& r = std::get<0>(block);
  EXPECT_EQ(r[0].time(), 2024u);
  EXPECT_EQ(r[475].time(), 2499u);
  EXPECT_EQ(r[476].time(), 1476u);
  EXPECT_EQ(r[1023].time(), 2023u);
  EXPECT_EQ(std::get<1>(block), 1500u);
}

TEST(SpikeDataBuffer, CountsTimesAndJumpRecords) {
  SegBuf b(1024);
  for (unsigned i = 0; i < 3; ++i) {
    const auto s = Seg(i, static_cast<uint16_t>(i * 2));
    b.AddEventPacket(&s, static_cast<int>(i * 2));
  }
  auto t = b.GetEventTimes();
  EXPECT_EQ(t.first, (std::vector<uint32_t>{1000, 1001, 1002}));
  EXPECT_EQ(t.second, 2u);
  EXPECT_TRUE(b.GetEventTimes().first.empty());

  AppendN(b, 4);
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(4, 0));
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(0, 0));

  // Jump records after taking them: gone from the counts, events still there.
  for (int s : {1, 3, 5}) {
    const auto e = Seg(static_cast<unsigned>(s), static_cast<uint16_t>(s));
    b.AddEventPacket(&e, s);
  }
  EXPECT_EQ(b.GetMissingEvents().size(), 2u);
  EXPECT_EQ(b.Size(), 3u);
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(3, 0));
}

TEST(SpikeDataBuffer, JumpRecordsAreBoundedButCounted) {
  SegBuf b(16);
  const unsigned n = static_cast<unsigned>(SegBuf::kMaxGapRecords) + 500;
  for (unsigned i = 0; i <= n; ++i) {
    const auto s = Seg(i, static_cast<uint16_t>(i * 2));
    b.AddEventPacket(&s, static_cast<int>((i * 2) & 0xFFFF));
  }
  const auto gaps = b.GetMissingEvents();
  EXPECT_EQ(gaps.size(), SegBuf::kMaxGapRecords);
  EXPECT_EQ(gaps.front(), SegBuf::Gap(1001, 2));
  for (unsigned i = 0; i <= n; ++i) {
    const auto s = Seg(i, static_cast<uint16_t>(i * 2));
    b.AddEventPacket(&s, static_cast<int>((i * 2) & 0xFFFF));
  }
  // Taking the records reset the count; the restart from sequence 0 is a step back, not a
  // jump.
  EXPECT_EQ(b.GetEventCount(), SegBuf::Counts(2 * (n + 1), n));
}

TEST(SpikeDataBuffer, DigitalEventsFromPacketBytes) {
  SpikeDataBuffer<KivoDigitalEventPacket> b(1024);
  KivoDigitalEventPacket::Fields f;
  f.module = 9;
  f.reason = 0;  // still stored and reported
  f.parallel = 0xBEEF;
  for (uint16_t i = 0; i < 3; ++i) {
    f.time = 500u + i;
    f.sequence = i;
    f.sma4 = i;
    const auto p = KivoDigitalEventPacket::Build(f);
    b.AddEventPacket(p.View(), p.sequence());
  }
  KivoDigitalEventPacket out[1024];
  int seq[1024];
  EXPECT_EQ(b.GetEventPackets(out, seq, 1024), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].time(), 500u + i);
    EXPECT_EQ(out[i].reason(), 0);
    EXPECT_EQ(out[i].parallel(), 0xBEEF);
    EXPECT_EQ(out[i].sma4(), i);
    EXPECT_EQ(out[i].size(), 7);
    EXPECT_EQ(seq[i], i);
  }
  // A ring of no slots stores nothing and never divides by zero.
  SpikeDataBuffer<KivoDigitalEventPacket> none(0);
  const auto p = KivoDigitalEventPacket::Build(f);
  none.AddEventPacket(&p, 1);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.GetEventPackets(out, seq, 10), 0u);
}

}  // namespace
