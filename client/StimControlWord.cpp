/*
 * Packs a control word: the 16-bit length in the top half, the ampSelect, fs and enable flags in
 * bits 15 to 13, a 5-bit delay in bits 12 to 8, polarity in bit 7 and a 7-bit amplitude below it.
 */
#include "client/StimControlWord.h"

StimControlWord::StimControlWord(unsigned length_, unsigned ampl_, bool pol_, bool enable_,
                                 bool ampSelect_, unsigned delay_, bool fs_)
    : length(static_cast<uint16_t>(length_)),  // the length field holds 16 bits
      ampSelect(ampSelect_),
      fs(fs_),
      enable(enable_),
      delay(delay_),
      pol(pol_),
      ampl(ampl_) {}

uint32_t StimControlWord::GetStimCmd() const {
  uint32_t word = static_cast<uint32_t>(length) << 16;
  if (ampSelect) word |= 0x8000u;
  if (fs) word |= 0x4000u;
  if (enable) word |= 0x2000u;
  // Higher delay bits are dropped: a delay of 33 encodes as 1.
  word |= (delay & 0x1Fu) << 8;
  if (pol) word |= 0x80u;
  word |= ampl & 0x7Fu;
  return word;
}
