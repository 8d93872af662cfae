// Validation of biphasic pulse trains and the words that draw them on the 30 kHz
// stimulation clock with sub-tick (1/32 tick) edges.
//
// Products and sums are kept in separate statements where an FMA contraction could change
// the last bit of a result: every word must match, bit for bit, the plain double-precision
// arithmetic the instrument's other tools use.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "client/PulseTrain.h"
#include "client/StimArith.h"
#include "client/StimControlWord.h"
#include "client/StimParamManager.h"
#include "protocol/Diagnostics.h"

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
  // The refusals every pulse train shares: header fields, the pulse within its period.
  const double pulses = PulseCount(t);
  if (!PulseTrain::Encodable(f, PeriodTicks(t), pulses, C, A, D)) return false;

  // Every count these words carry must be a finite value that fits the integer it is
  // converted to; otherwise the words cannot express the train and it is refused.
  const double periodMs = 1.0 / f * 1000.0;
  if (!FitsInt(PeriodTicks(t)) || !FitsInt(pulses) || !FitsInt(TL) || !FitsInt(periodMs) ||
      !FitsInt(C / T) || !FitsInt(A / T) || !FitsInt(D / T) ||
      !FitsInt(t.cathodicAmplitude) || !FitsInt(t.anodicAmplitude)) {
    return false;
  }
  if (!PulseTrain::FitsAmplitudeStep(t.cathodicAmplitude) ||
      !PulseTrain::FitsAmplitudeStep(t.anodicAmplitude)) {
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
  return PulseTrain::HeaderWord(0, PeriodTicks(t), PulseCount(t));  // action 0: at once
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
  if (gap.realign) kivo::LogText(kivo::LogLevel::Warning, kivo::LogStream::Err, "Warning: realignment needed\n");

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
