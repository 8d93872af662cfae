// One electrode's stimulation sequence: a header word (action, period, repeats) followed by
// control words, and the action types that say when the stimulator runs it.
#pragma once

#include <cstdint>
#include <vector>

#include "client/StimControlWord.h"

// When a sequence runs. The enum has a fixed underlying type so that any integer a caller
// hands in is a valid value; values outside 0..4 are "unknown" (see StimActionBits).
enum StimActionType : int {
  StimActionImmed = 0,    // "immed"
  StimActionCurCyc = 1,   // "curcyc"
  StimActionAllCyc = 2,   // "allcyc"
  StimActionTrigger = 3,  // "trigger"
  StimActionAtTime = 4,   // "at-time"
};

// Header bits 31-28 for an action: 0x0..0x4 << 28 for the known actions, 0xFFFFFFFF for any
// other value (which the header formula adds modulo 2^32, i.e. subtracts one).
uint32_t StimActionBits(StimActionType action);

// (period & 0xFFFF) * 4096 + actionBits + (repeats & 0xFFF) in 32-bit unsigned arithmetic.
uint32_t StimHeaderWord(uint32_t actionBits, uint32_t period, uint32_t repeats);

class StimSeq {
 public:
  StimSeq(int electrode, int period, int repeats, StimActionType action);

  void AddWord(StimControlWord word);

  // period * repeats in ticks; computed in 64 bits so no pair of 32-bit values overflows.
  int64_t GetTrainLength() const;

  // The header word, then every control word's encoding in order of addition.
  std::vector<uint32_t> GetStimCmd() const;

  uint32_t GetHeaderWord() const;
  int GetElec() const { return electrode_; }
  int GetPeriod() const { return period_; }
  int GetRepeats() const { return repeats_; }
  const std::vector<StimControlWord>& GetWords() const { return words_; }

 private:
  int electrode_;        // 0-based electrode id
  uint32_t actionBits_;  // header bits 31-28 (or 0xFFFFFFFF for an unknown action)
  int period_;           // ticks
  int repeats_;
  std::vector<StimControlWord> words_;
};
