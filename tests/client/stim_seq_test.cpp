// Control words, sequence headers and the sequence manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/StimControlWord.h"
#include "client/StimSeq.h"
#include "client/StimSeqManager.h"

namespace {

struct WordCase {
  unsigned length, ampl;
  bool pol, enable, ampSelect;
  unsigned delay;
  bool fs;
  uint32_t expected;
};

// Bit layout pinned down here: length in bits 16–31, amplitude select bit 15, fast settle bit 14,
// enable bit 13, delay bits 8–12, polarity bit 7, amplitude bits 0–6. For example, length 5,
// amplitude 10, every flag but fast settle and delay 3 give 0x50000 + 0x8000 + 0x2000 + 0x300 +
// 0x80 + 0xA = 0x0005A38A.
TEST(StimControlWord, EncodesEveryFieldAtItsBits) {
  const WordCase cases[] = {
      {5, 10, true, true, true, 3, false, 0x0005A38Au},
      {0, 200, false, false, false, 0, false, 72u},          // amplitude masked: 200 & 0x7F
      {0, 0, false, false, false, 40, false, 8u << 8},       // delay masked: 40 & 0x1F
      {0, 0, false, false, false, 0, true, 0x00004000u},     // fast settle
      {0xFFFF, 127, true, true, true, 31, true, 0xFFFFFFFFu},
      {0x12345, 0, false, false, false, 0, false, 0x23450000u},  // length holds 16 bits
  };
  for (const WordCase& c : cases) {
    const StimControlWord w(c.length, c.ampl, c.pol, c.enable, c.ampSelect, c.delay, c.fs);
    // The table rows have no labels, so the expected word is printed in hex to name the failing
    // row.
    EXPECT_EQ(w.GetStimCmd(), c.expected) << std::hex << "case 0x" << c.expected;
  }
}

TEST(StimControlWord, ConstructorParameterOrder) {
  // length, ampl, pol, enable, ampSelect, delay, fs
  const StimControlWord w(7, 9, false, true, false, 4, false);
  EXPECT_EQ(w.length, 7u);
  EXPECT_EQ(w.ampl, 9u);
  EXPECT_FALSE(w.pol);
  EXPECT_TRUE(w.enable);
  EXPECT_FALSE(w.ampSelect);
  EXPECT_EQ(w.delay, 4u);
  EXPECT_FALSE(w.fs);
}

struct HeaderCase {
  int period, repeats;
  StimActionType action;
  uint32_t expected;
};

// Header layout: action in bits 28–31 (Immed 0, CurCyc 1, AllCyc 2, Trigger 3, AtTime 4), period
// in bits 12–27, repeats in bits 0–11. For example, CurCyc with period 300 and 10 repeats gives
// 0x10000000 + (300 << 12) + 10 = 0x1012C00A.
TEST(StimSeq, HeaderWord) {
  const HeaderCase cases[] = {
      {300, 10, StimActionCurCyc, 0x1012C00Au},
      {70000, 1, StimActionImmed, (4464u << 12) + 1u},  // period cut to its low 16 bits
      {300, 4097, StimActionImmed, 0x0012C001u},         // repeats cut to 12 bits
      {1, 1, StimActionAllCyc, 0x20001001u},
      {1, 1, StimActionTrigger, 0x30001001u},
      {1, 1, StimActionAtTime, 0x40001001u},
      // An unknown action adds 0xFFFFFFFF modulo 2^32, i.e. subtracts one.
      {300, 10, static_cast<StimActionType>(5), 0x0012C009u},
      {0, 0, static_cast<StimActionType>(-1), 0xFFFFFFFFu},
      {-1, -1, StimActionImmed, 0x0FFFFFFFu},
  };
  for (const HeaderCase& c : cases) {
    // The first argument is 12 in every row, yet none of the expected headers depends on it.
    const StimSeq seq(12, c.period, c.repeats, c.action);
    EXPECT_EQ(seq.GetHeaderWord(), c.expected) << c.period << " " << c.repeats;
  }
}

TEST(StimSeq, CommandIsHeaderThenWordsInOrder) {
  StimSeq seq(12, 300, 10, StimActionCurCyc);
  EXPECT_EQ(seq.GetStimCmd(), std::vector<uint32_t>{0x1012C00Au});
  // Train length is period times repeats, 300 × 10 = 3000, and it is available before any word is
  // added.
  EXPECT_EQ(seq.GetTrainLength(), 3000);
  seq.AddWord(StimControlWord(5, 10, true, true, true, 3, false));
  seq.AddWord(StimControlWord(6, 10, true, true, false, 0, false));
  // Words follow the header in the order they were added. The second word has amplitude select
  // clear, so its 0x208A carries only the enable bit 0x2000 and not 0x8000.
  EXPECT_EQ(seq.GetStimCmd(), (std::vector<uint32_t>{0x1012C00Au, 0x0005A38Au, 0x0006208Au}));
}

TEST(StimSeq, TrainLengthDoesNotOverflow) {
  // 2e9 × 4095 is about 8.2e12, far beyond a 32-bit int, so the product must be formed in 64 bits.
  const StimSeq seq(0, 2000000000, 4095, StimActionImmed);
  EXPECT_EQ(seq.GetTrainLength(), int64_t{2000000000} * 4095);
}

TEST(StimSeqManager, BuildsSequencesByIndex) {
  StimSeqManager m;
  // AddNewSeq returns the new sequence's index, counting from 0.
  EXPECT_EQ(m.AddNewSeq(3, 100, 2, StimActionImmed), 0u);
  EXPECT_EQ(m.AddNewSeq(3, 300, 10, StimActionCurCyc), 1u);
  EXPECT_TRUE(m.AddWordToSeq(0, 5, 10, true, true, true, 3, false));
  // AddWordToTop appends to the most recently added sequence, index 1 here. Its word therefore
  // lands ahead of the one added to sequence 1 by index below.
  m.AddWordToTop(6, 10, true, true, false, 0, false);
  EXPECT_TRUE(m.AddWordToSeq(1, StimControlWord(1, 0, false, false, false, 0, false)));

  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.GetStimCmd(0), (std::vector<uint32_t>{0x00064002u, 0x0005A38Au}));
  EXPECT_EQ(m.GetStimCmd(1), (std::vector<uint32_t>{0x1012C00Au, 0x0006208Au, 0x00010000u}));
  EXPECT_EQ(m.GetElec(1), 3);
  EXPECT_EQ(m.GetElecList(), (std::vector<int>{3, 3}));  // duplicates kept
  // The maximum is taken over train lengths, not periods: sequence 1 gives 300 × 10 = 3000, which
  // beats 100 × 2 = 200.
  EXPECT_EQ(m.GetMaxStimPeriod(), 3000);
}

TEST(StimSeqManager, OutOfRangeAnswers) {
  StimSeqManager m;
  m.AddWordToTop(1, 1, true, true, true, 1, true);  // no sequence yet: nothing happens
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.GetMaxStimPeriod(), 0);
  EXPECT_TRUE(m.GetElecList().empty());

  m.AddNewSeq(1, 10, 1, StimActionImmed);
  m.AddNewSeq(2, 20, 1, StimActionImmed);
  EXPECT_EQ(m.GetElec(5), -1);
  EXPECT_TRUE(m.GetStimCmd(5).empty());
  // A bad index is refused with false, and each existing sequence still holds only its header, as
  // the next two checks confirm.
  EXPECT_FALSE(m.AddWordToSeq(5, 1, 1, true, true, true, 1, true));
  EXPECT_EQ(m.GetStimCmd(0).size(), 1u);
  EXPECT_EQ(m.GetStimCmd(1).size(), 1u);

  // After Clear, former indices answer like out-of-range ones.
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.GetElec(0), -1);
}

TEST(StimSeqManager, MaxPeriodIgnoresNegativeLengths) {
  StimSeqManager m;
  m.AddNewSeq(1, 0xFFFFFFFFu, 10, StimActionImmed);  // period -1 as a signed field
  // A train length of -1 × 10 is not taken as the maximum, so the result stays at the empty value
  // 0. The later positive length 30 × 4 = 120 then wins.
  EXPECT_EQ(m.GetMaxStimPeriod(), 0);
  m.AddNewSeq(2, 30, 4, StimActionImmed);
  EXPECT_EQ(m.GetMaxStimPeriod(), 120);
}

}  // namespace
