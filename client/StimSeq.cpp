/*
 * Describes one stimulation sequence for an electrode and flattens it into the instrument's
 * command words. The first word is a header packing the action's top-nibble code, the period and
 * the repeat count. It is followed by each added control word's encoding, in the order AddWord
 * received them.
 */
#include "client/StimSeq.h"

uint32_t StimActionBits(StimActionType action) {
  switch (static_cast<int>(action)) {
    case StimActionImmed: return 0x00000000u;
    case StimActionCurCyc: return 0x10000000u;
    case StimActionAllCyc: return 0x20000000u;
    case StimActionTrigger: return 0x30000000u;
    case StimActionAtTime: return 0x40000000u;
    default: return 0xFFFFFFFFu;
  }
}

// For example, period 100, repeats 5 and StimActionCurCyc give 100 x 4096 = 0x64000, plus
// 0x10000000, plus 5, so 0x10064005.
uint32_t StimHeaderWord(uint32_t actionBits, uint32_t period, uint32_t repeats) {
  // Unsigned arithmetic wraps modulo 2^32, which is what the instrument's header expects
  // (an unknown action's 0xFFFFFFFF thus borrows one from the fields below it).
  return (period & 0xFFFFu) * 4096u + actionBits + (repeats & 0xFFFu);
}

StimSeq::StimSeq(int electrode, int period, int repeats, StimActionType action)
    : electrode_(electrode), actionBits_(StimActionBits(action)), period_(period),
      repeats_(repeats) {}

void StimSeq::AddWord(StimControlWord word) { words_.push_back(word); }

int64_t StimSeq::GetTrainLength() const {
  // Both values are widened before multiplying so that two large ints cannot overflow the product.
  return static_cast<int64_t>(period_) * static_cast<int64_t>(repeats_);
}

uint32_t StimSeq::GetHeaderWord() const {
  return StimHeaderWord(actionBits_, static_cast<uint32_t>(period_),
                        static_cast<uint32_t>(repeats_));
}

std::vector<uint32_t> StimSeq::GetStimCmd() const {
  std::vector<uint32_t> cmd;
  cmd.reserve(words_.size() + 1);
  cmd.push_back(GetHeaderWord());
  for (const StimControlWord& w : words_) cmd.push_back(w.GetStimCmd());
  return cmd;
}
