// One biphasic pulse train as described by a stimulation parameter string (one per electrode).
#pragma once

#include <cstdint>

struct BiPhasePulseTrain {
  int32_t electrode = 0;           // "Elect": electrode number as the user counts, from 1
  int32_t polarity = 1;            // "PL": 1 cathodic drawn with the polarity bit clear, 0 reverse
  double trainLength = 0;          // "TL": microseconds
  double frequency = 0;            // "Freq": hertz
  double anodicDuration = 0;       // "AnodDur" / "Dur": second phase, microseconds
  double cathodicDuration = 0;     // "CathDur" / "Dur": first phase, microseconds
  double cathodicAmplitude = 0;    // "CathAmp" / "Amp": first phase amplitude step
  double anodicAmplitude = 0;      // "AnodAmp" / "Amp": second phase amplitude step
  double trainDelay = 0;           // "TD": idle time before the pulse, microseconds
  double fastSettle = 0;           // "FS": microseconds; kept, not used for the words
};
