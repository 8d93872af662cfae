/*
 * Checks whether a pulse train's values fit the header word and its period, and packs that header
 * word. Callers are expected to test Encodable and FitsAmplitudeStep before they build a word with
 * HeaderWord.
 */
#include "client/PulseTrain.h"

#include <cmath>
#include <initializer_list>

#include "client/StimArith.h"

namespace PulseTrain {

bool Encodable(double frequency, double periodTicks, double pulses, double firstUs,
               double secondUs, double delayUs) {
  for (const double v : {frequency, periodTicks, pulses, firstUs, secondUs, delayUs}) {
    if (!std::isfinite(v)) return false;
  }
  if (!(frequency > 0) || !(pulses >= 0)) return false;
  if (std::trunc(periodTicks) > kMaxPeriodTicks) return false;  // below 0.4578 Hz
  if (std::trunc(pulses) > kMaxPulseCount) return false;
  // A negative delay adds nothing to the pulse's length.
  const double lead = delayUs > 0 ? delayUs : 0.0;
  // Summed in this order by both builders' callers since the beginning: keep it.
  const double pulse = firstUs + lead + secondUs + StimArith::kInterPhaseGap;
  return pulse <= 1000000.0 / frequency;
}

bool FitsAmplitudeStep(double amplitude) {
  const int step = StimArith::TruncToInt(amplitude);
  return step >= 0 && step <= kMaxAmplitudeStep;
}

uint32_t HeaderWord(uint32_t action, double periodTicks, double pulses) {
  const uint32_t period = StimArith::WrapToU32(periodTicks) & 0xFFFFu;
  const uint32_t count = StimArith::WrapToU32(pulses) & 0xFFFu;
  // The period goes in the bits from 12 upward and the count in the low 12 bits; action is added
  // without a mask, so any low bits it sets combine with the count by addition.
  return (period << 12) + action + count;
}

}  // namespace PulseTrain
