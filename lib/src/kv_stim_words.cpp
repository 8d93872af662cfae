// kivolib's pure stimulation word builders: header words, control words and the biphasic
// pulse train. They need no connection.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "client/PulseTrain.h"
#include "client/StimArith.h"
#include "client/StimControlWord.h"
#include "client/StimSeq.h"
#include "LibFrame.h"
#include "kivolib.h"

namespace {

using StimArith::WrapToU32;
constexpr double T = StimArith::kTick;         // us per tick
constexpr double F = StimArith::kSubTick;      // us per 1/32 tick
constexpr double I = StimArith::kInterPhaseGap;  // us between the phases

// Writes words into the caller's array under the library's capacity rule: word number k
// (from 1, the header included) goes in only when max > k.
class WordArray {
 public:
  WordArray(uint32_t* words, int max) : words_(words), max_(max) {}

  bool Put(uint32_t word) {
    if (max_ <= count_ + 1) {
      kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "get_stim_array: ran of space in word array\n");
      return false;
    }
    words_[count_++] = word;
    return true;
  }
  int Count() const { return count_; }

 private:
  uint32_t* words_;
  int max_;
  int count_ = 0;
};

uint32_t SubTickField(double x) { return (WrapToU32(x) & 0x1Fu) << 8; }

// Sub-tick delay of the single-tick first phase of a pulse shorter than a tick.
double ShortPulseDelay(double widthUs) { return std::floor((T - widthUs) / F + 0.5); }

// Sub-ticks of the second phase of a pulse shorter than a tick (it has no lead-in).
double ShortSecondPhase(double widthUs) { return std::floor(std::fmod(widthUs, T) / F + 0.5); }

// A pulse narrower than half a sub-tick (zero or negative included) cannot be drawn: its
// first phase rounds to a delay of 32, which the 5-bit field would turn into a whole tick of
// output, or its second phase rounds to nothing and the pulse would be left monophasic.
bool DrawableWidth(double widthUs) {
  if (!(widthUs < T)) return true;
  return ShortPulseDelay(widthUs) < 32 && ShortSecondPhase(widthUs) > 0;
}

// The words after the header; false when the array ran out of space.
bool PutPulse(WordArray& out, uint32_t ampl, double pulseWidth, double delay) {
  if (delay > 0) {
    const uint32_t m = WrapToU32(std::floor(delay / T));
    if ((m & 0xFFFFu) != 0 && !out.Put((m << 16) + 0x2000u)) return false;
  }

  double P = 1000 * pulseWidth;  // us
  const double t = std::floor(std::fmod(P, T) / F);

  // First phase and gap.
  double B = 0;
  if (P < T) {
    // Short pulse: one tick whose output comes on late enough to last P, then two idle ticks.
    const double C = ShortPulseDelay(P);
    if (!out.Put(SubTickField(C) + ampl + 0x12000u)) return false;
    if (!out.Put(0x20000u)) return false;
  } else {
    const double C = std::trunc(P / T);
    if (!out.Put(ampl + (WrapToU32(C) << 16) + 0x2000u)) return false;
    const double D = t;
    if (D > 0 && !out.Put(ampl + SubTickField(D) + 0x10000u)) return false;
    const double lead = (32 - D) * F;  // separate statement: no fused multiply-add
    const double E = I - lead;
    const double G = std::trunc(E / T);
    B = std::floor(std::fmod(E, T) / F);
    if (G > 0 && !out.Put(WrapToU32(G) << 16)) return false;
  }

  // Second phase, polarity bit set.
  if (B > 0) {
    if (!out.Put(SubTickField(B) + ampl + 0x12080u)) return false;
    const double drawn = (32 - B) * F;
    P = P - drawn;
  }
  double D2 = std::floor(P / T);
  double E2 = std::floor(std::fmod(P, T) / F + 0.5);
  if (E2 >= 32) {
    // A remainder that rounds up to a whole tick is a whole tick: the 5-bit delay field
    // would otherwise turn it into no output at all and drop the second phase.
    D2 += 1;
    E2 -= 32;
  }
  if (D2 > 0 && !out.Put(ampl + (WrapToU32(D2) << 16) + 0x2080u)) return false;
  if (E2 > 0 && !out.Put(SubTickField(E2) + ampl + 0x10080u)) return false;
  return true;
}

}  // namespace

extern "C" {

uint32_t kv_stim_header_word(unsigned action, unsigned period, unsigned count) {
  kv::ClearError();
  return StimHeaderWord(action, period, count);
}

uint32_t kv_stim_word(unsigned length, unsigned ampl, int pol, int enable, int ampSelect,
                      unsigned delay, int fs) {
  kv::ClearError();
  return StimControlWord(length, ampl, pol != 0, enable != 0, ampSelect != 0, delay, fs != 0)
      .GetStimCmd();
}

int kv_stim_biphase(uint32_t* words, int max, double frequency, double trainLength,
                    unsigned ampl, double pulseWidth, double delay, int action) {
  kv::ClearError();
  const uint32_t actionBits = static_cast<uint32_t>(action);
  if ((actionBits & 0x0FFFFFFFu) != 0) {
    kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_stim_biphase: invalid action.\n");
    return -1;
  }
  if (max <= 1 || words == nullptr) {
    kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "failed to add control word\n");
    return -1;
  }
  const double periodTicks = 30000.0 / frequency;
  const double pulses = trainLength * frequency * 0.001;
  const double widthUs = 1000 * pulseWidth;
  // The refusals every pulse train shares, and the widths only this layout cannot draw.
  if (!std::isfinite(trainLength) || !std::isfinite(pulseWidth) ||
      !PulseTrain::Encodable(frequency, periodTicks, pulses, widthUs, widthUs, delay) ||
      !DrawableWidth(widthUs)) {
    kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_stim_biphase: invalid parameters.\n");
    return -1;
  }

  WordArray out(words, max);
  if (!out.Put(PulseTrain::HeaderWord(actionBits, periodTicks, pulses))) return -1;
  if (!PutPulse(out, ampl & 0x7Fu, pulseWidth, delay)) return -1;
  return out.Count();
}

}  // extern "C"
