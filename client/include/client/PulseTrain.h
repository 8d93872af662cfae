// What every biphasic pulse train the system builds must satisfy before its words are made,
// and the header word that opens it. Parameter-string trains (StimParamManager) and
// kv_stim_biphase both decide here: one set of refusals, one header. Each draws its control
// words in the layout its callers rely on (a parameter string sets ampSelect and realigns a
// short anodic phase; kv_stim_biphase never sets ampSelect and has a form for pulses shorter
// than a tick), and each keeps the input rules of its own interface.
#pragma once

#include <cstdint>

namespace PulseTrain {

// Widths of the fields that carry the user's values: the header's period (16 bits) and pulse
// count (12 bits), and a control word's amplitude step (7 bits). A value beyond its field
// would be cut to its low bits and the stimulator would run another train than the one asked
// for (0.4 Hz would run at about 3.17 Hz, Amp=-1 at step 127), so such trains are refused.
constexpr double kMaxPeriodTicks = 0xFFFF;
constexpr double kMaxPulseCount = 0xFFF;
constexpr int kMaxAmplitudeStep = 0x7F;

// True when a train can be drawn as asked: every value finite, frequency above 0, a pulse
// count of 0 or more, period and count within their header fields, and the pulse (first
// phase, delay, second phase and the interphase gap) ending within its period. periodTicks
// (30000 / frequency) and pulses (train length x frequency) are given as each builder
// computes them, so that the refusal judges exactly the values its header encodes. A delay of
// 0 or less adds nothing. The phases and the delay need no check against the 16-bit length
// field of a control word: a period below 65536 ticks is under 2,184,534 us, so a pulse that
// fits in it leaves each of them below 65536 ticks of 33.333 us (2,184,511 us).
bool Encodable(double frequency, double periodTicks, double pulses, double firstUs,
               double secondUs, double delayUs);

// True when an amplitude, truncated to a step as the control words take it, is 0..127.
bool FitsAmplitudeStep(double amplitude);

// The header word: action (already in bits 31-28) + period in bits 27-12 + count in bits
// 11-0, each truncated and cut to its field.
uint32_t HeaderWord(uint32_t action, double periodTicks, double pulses);

}  // namespace PulseTrain
