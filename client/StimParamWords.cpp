// Validation of biphasic pulse trains and the words that draw them on the 30 kHz
// stimulation clock with sub-tick (1/32 tick) edges.
//
// Products and sums are kept in separate statements where an FMA contraction could change
// the last bit of a result: every word must match, bit for bit, the plain double-precision
// arithmetic the instrument's other tools use.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "client/StimArith.h"
#include "client/StimControlWord.h"
#include "client/StimParamManager.h"

namespace {

using StimArith::FitsInt;
using StimArith::TruncToInt;
constexpr double T = StimArith::kTick;
constexpr double S = StimArith::kSubTick;

// Where the gap after the cathodic phase ends: its length L (us), its sub-tick part m (us)
// and whether the anodic phase is too short to follow that sub-tick part (realignment).
struct GapLayout {
  double L;
  double m;
  bool realign;
};

double SubTickPart(double x) { return std::floor(std::fmod(x, T) / S) * S; }

GapLayout LayoutGap(const BiPhasePulseTrain& t, double gap) {
  const double r = SubTickPart(t.cathodicDuration);
  const double L = r > 0 ? gap + (r - T) : gap;
  const double m = SubTickPart(L);
  return {L, m, T - m > t.anodicDuration};
}

// The sub-tick delay of the single-tick cathodic word used when the pulse is realigned: the
// output comes on that far into the tick so that it stays on for the cathodic duration.
double RealignedCathodicDelay(const BiPhasePulseTrain& t) {
  return std::floor((T - t.cathodicDuration) / S + 0.5);
}

// The header word's fields before they are placed: the period in ticks and the number of
// pulses. Validation and the header word read them from here so that they judge exactly the
// values that are encoded.
double PeriodTicks(const BiPhasePulseTrain& t) { return 30000.0 / t.frequency; }
double PulseCount(const BiPhasePulseTrain& t) { return t.trainLength * t.frequency * 1e-6; }

// Widths of the fields that carry the user's values: the header's period (16 bits) and pulse
// count (12 bits), and a control word's amplitude step (7 bits). A value beyond its field
// would be cut to the low bits and the stimulator would run a different train from the one
// asked for (Amp=-1 would become step 127, 0.4 Hz a 3.17 Hz period), so such trains are
// refused instead.
constexpr int kMaxPeriodTicks = 0xFFFF;
constexpr int kMaxPulseCount = 0xFFF;
constexpr int kMaxAmplitudeStep = 0x7F;

// True when the amplitude, truncated to a step as the words take it, is 0..127.
bool FitsAmplitudeStep(double amplitude) {
  const int step = TruncToInt(amplitude);
  return step >= 0 && step <= kMaxAmplitudeStep;
}

// A control word in the pulse builder's base state (ampSelect set, everything else clear)
// with the given fields.
StimControlWord Word(int length, uint32_t ampl, bool pol, bool enable, int delay,
                     bool ampSelect = true) {
  return StimControlWord(static_cast<unsigned>(length), ampl, pol, enable, ampSelect,
                         static_cast<unsigned>(delay), false);
}

}  // namespace

bool StimParamManager::CheckEntry(unsigned i) const {
  if (i >= trains_.size()) return false;
  const BiPhasePulseTrain& t = trains_[i];
  const double C = t.cathodicDuration;
  const double A = t.anodicDuration;
  const double D = t.trainDelay;
  const double f = t.frequency;
  const double TL = t.trainLength;

  if (static_cast<uint32_t>(t.electrode) - 1u > 511u) return false;  // electrodes 1..512
  if (!(f > 0) || !(TL > 0)) return false;
  if (!(D >= 0)) return false;
  if (!(C >= 2) || !(A >= 2)) return false;
  const double pulse = C + D + A + 66.67;
  if (!(pulse <= 1000000.0 / f)) return false;  // the pulse fits in one period

  // Every count the words carry must be a finite value that fits the integer it is
  // converted to; otherwise the words cannot express the train and it is refused.
  const double pulses = PulseCount(t);
  const double periodMs = 1.0 / f * 1000.0;
  if (!FitsInt(PeriodTicks(t)) || !FitsInt(pulses) || !FitsInt(TL) || !FitsInt(periodMs) ||
      !FitsInt(C / T) || !FitsInt(A / T) || !FitsInt(D / T) ||
      !FitsInt(t.cathodicAmplitude) || !FitsInt(t.anodicAmplitude)) {
    return false;
  }
  // ... and must fit its field in the words. The phases and the delay need no check of their
  // own against the 16-bit length field of a control word: a period below 65536 ticks is
  // under 2,184,534 us, so a pulse that fits in it (66.67 us gap and 2 us phases included)
  // leaves each of them under 2,184,464 us, below 65536 ticks of 33.333 us (2,184,511 us).
  if (TruncToInt(PeriodTicks(t)) > kMaxPeriodTicks) return false;  // below 0.4578 Hz
  if (TruncToInt(pulses) > kMaxPulseCount) return false;
  if (!FitsAmplitudeStep(t.cathodicAmplitude) || !FitsAmplitudeStep(t.anodicAmplitude)) {
    return false;
  }
  // A realigned pulse draws the cathodic phase inside a single tick; a longer cathodic
  // phase cannot be drawn that way.
  if (LayoutGap(t, interPhaseGap_).realign && RealignedCathodicDelay(t) < 0) return false;
  return true;
}

uint32_t StimParamManager::GetTAVUControlWord(unsigned i) const {
  if (i >= trains_.size()) return 0;
  const BiPhasePulseTrain& t = trains_[i];
  const int period = TruncToInt(PeriodTicks(t));
  const int pulses = TruncToInt(PulseCount(t));
  return static_cast<uint32_t>(static_cast<uint16_t>(period)) * 4096u +
         (static_cast<uint32_t>(pulses) & 0xFFFu);
}

std::vector<uint32_t> StimParamManager::GetStimCmd(unsigned i) const {
  std::vector<uint32_t> words;
  if (i >= trains_.size()) return words;
  const BiPhasePulseTrain& t = trains_[i];
  const double C = t.cathodicDuration;
  const double A = t.anodicDuration;
  const double D = t.trainDelay;
  const double G = interPhaseGap_;
  const uint32_t ampC = static_cast<uint32_t>(TruncToInt(t.cathodicAmplitude));
  const uint32_t ampA = static_cast<uint32_t>(TruncToInt(t.anodicAmplitude));
  const bool polC = t.polarity == 0;  // cathodic carries the polarity bit when PL is 0
  const bool polA = t.polarity == 1;
  auto emit = [&words](const StimControlWord& w) { words.push_back(w.GetStimCmd()); };

  GapLayout gap = LayoutGap(t, G);
  if (gap.realign) std::fputs("Warning: realignment needed\n", stderr);

  // Idle ticks before the pulse (all off, amplitude selection clear).
  if (D > 0) {
    const int n = TruncToInt(std::floor(D / T));
    if ((n & 0xFFFF) != 0) emit(Word(n, 0, false, false, 0, false));
  }

  // Cathodic phase.
  if (gap.realign) {
    // One tick whose output comes on late enough to last the cathodic duration, so that
    // the phase ends on a tick boundary and the gap is whole ticks.
    emit(Word(1, ampC, polC, true, TruncToInt(RealignedCathodicDelay(t))));
    gap.L = G;
    gap.m = SubTickPart(G);
  } else {
    const int n = TruncToInt(C / T);
    if (n > 0) emit(Word(n, ampC, polC, true, 0));
    const int d = TruncToInt(std::fmod(C, T) / S);
    if (d > 0) emit(Word(1, ampC, polC, false, d));
  }

  // Gap, then the anodic lead-in that starts the anodic phase inside the gap's last tick.
  const int md = TruncToInt(gap.m / S);
  const int k = TruncToInt(gap.L / T);
  if (k > 0) emit(Word(k, 0, false, true, 0));
  const bool leadIn = md > 0 && k >= 0;
  if (leadIn) emit(Word(1, ampA, polA, true, md));

  // Anodic phase: what the lead-in did not draw.
  const int dl = leadIn ? md : 0;
  double rest = A;
  if (dl != 0) {
    const double drawn = (32 - dl) * S;
    rest = A - drawn;
  }
  int q = TruncToInt(std::floor(rest / T));
  const double subTicks = std::fmod(rest, T) / S;
  int e = TruncToInt(std::floor(0.5 + subTicks));
  if (e < 0) {
    if (q > INT32_MIN) q -= 1;
    e += 32;
  } else if (e >= 32) {
    // A remainder that rounds up to a whole tick is a whole tick: the 5-bit delay field
    // would otherwise turn it into no output and cut the anodic phase short.
    if (q < INT32_MAX) q += 1;
    e -= 32;
  }
  if (q > 0) emit(Word(q, ampA, polA, true, 0));
  if (q < 0) return words;
  if (e > 0) emit(Word(1, ampA, polA, false, e));
  return words;
}
