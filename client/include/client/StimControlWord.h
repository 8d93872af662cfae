// One stimulator control word: the output state (amplitude, polarity, enables) held for a
// number of 30 kHz stimulation clock ticks, and its 32-bit encoding.
#pragma once

#include <cstdint>

class StimControlWord {
 public:
  // The parameter order is the stimulator's historical one (length, amplitude, polarity,
  // enable, ampSelect, delay, fast settle); callers depend on it.
  StimControlWord(unsigned length, unsigned ampl, bool pol, bool enable, bool ampSelect,
                  unsigned delay, bool fs);

  // Bits 31-16 length, 15 ampSelect, 14 fs, 13 enable, 12-8 delay & 0x1F, 7 pol,
  // 6-0 ampl & 0x7F. Out-of-range delay and amplitude are cut by the masks: range checks
  // belong to the callers.
  uint32_t GetStimCmd() const;

  uint16_t length;   // ticks the state lasts
  bool ampSelect;    // amplitude-select bit
  bool fs;           // fast-settle bit
  bool enable;       // output-enable bit
  uint32_t delay;    // sub-tick offset, 1/32 tick units (0..31)
  bool pol;          // polarity bit
  uint32_t ampl;     // amplitude step (0..127)
};
