/*
 * kivolib.h - the flat C interface to the Tavu instrument and the Lorvel operators.
 *
 * kivolib offers the plug-in's operations to programs other than MATLAB: plain-data
 * arguments, integer results (0 or a count for success, -1 for failure, further codes where
 * a function lists them), no exceptions. It shares the plug-in's single connection, client
 * and cache. Electrode numbers are the system's 0-based electrode ids; front-end indexes are
 * 0-based.
 *
 * Every function except kv_open, kv_open_tcp, kv_close and the pure word builders
 * (kv_stim_header_word, kv_stim_word, kv_stim_biphase) needs an open, initialised
 * connection; called without one it prints "<name>: kivolib not initialized" on standard
 * output and returns -1. Functions print their own diagnostics.
 *
 * Threads: call kivolib from one thread at a time, and not while a MATLAB command or a
 * timed stimulation event writes to the instrument.
 */
#ifndef KIVOLIB_H
#define KIVOLIB_H

#include <stdint.h>

/*
 * KIVOLIB_API marks the functions of the export list: the library-interface build of the
 * plug-in exports them by name next to mexFunction. Define KIVOLIB_BUILD_DLL when building
 * that shared library and KIVOLIB_USE_DLL when linking a program against it on Windows;
 * define neither for a static or in-process build.
 */
#if defined(_WIN32)
#  if defined(KIVOLIB_BUILD_DLL)
#    define KIVOLIB_API __declspec(dllexport)
#  elif defined(KIVOLIB_USE_DLL)
#    define KIVOLIB_API __declspec(dllimport)
#  else
#    define KIVOLIB_API
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KIVOLIB_API __attribute__((visibility("default")))
#else
#  define KIVOLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Connection: open, close ------------------------------------------------------- */

/* ---- Data: time, electrodes, front ends, continuous data, events, versions ---------- */

/* ---- Configuration: signals, filters, spike thresholds, digital output, fast settle - */

/* ---- Stimulation ------------------------------------------------------------------- */

/*
 * Stimulation words. One tick of the 30 kHz stimulation clock is 33.333 us; 1/32 tick is
 * taken as 1.0417 us.
 *
 * Header word: bits 31-28 action, 27-12 period in ticks, 11-0 repeat or pulse count.
 * Control word: bits 31-16 length in ticks, 15 ampSelect, 14 fast settle, 13 enable,
 * 12-8 delay in 1/32 tick, 7 polarity, 6-0 amplitude step.
 *
 * Action bits (already placed in bits 31-28): 0x00000000 immediately, 0x10000000 at the
 * current cycle, 0x20000000 at all cycles, 0x30000000 on trigger, 0x40000000 at a time.
 */

/*
 * kv_stim_header_word: a sequence header word,
 * action + (period & 0xFFFF) * 4096 + (count & 0xFFF) in 32-bit unsigned arithmetic.
 * Example: kv_stim_header_word(0x10000000, 300, 10) == 0x1012C00A.
 * Pure computation; needs no connection.
 */
KIVOLIB_API uint32_t kv_stim_header_word(unsigned action, unsigned period, unsigned count);

/*
 * kv_stim_word: a control word holding a state for `length` ticks (low 16 bits used),
 * amplitude step `ampl` (masked to 7 bits), sub-tick `delay` (masked to 5 bits) and the
 * polarity, enable, ampSelect and fast-settle bits (set when the argument is not 0).
 * Example: kv_stim_word(6, 10, 1, 1, 0, 0, 0) == 0x0006208A.
 * Pure computation; needs no connection.
 */
KIVOLIB_API uint32_t kv_stim_word(unsigned length, unsigned ampl, int pol, int enable,
                                  int ampSelect, unsigned delay, int fs);

/*
 * kv_stim_biphase: writes the header word and the control words of one biphasic pulse
 * train (cathodic phase, 66.67 us gap, anodic phase with the polarity bit) into `words`.
 *   words       output array of at least `max` words
 *   max         capacity: word number k (counting from 1, the header included) is written
 *               only when max > k
 *   frequency   pulse rate in Hz
 *   trainLength train duration in ms (pulse count = trunc(trainLength * frequency * 0.001))
 *   ampl        amplitude step (taken modulo 128)
 *   pulseWidth  width of each phase in ms
 *   delay       idle time before the first phase in us
 *   action      action bits, already in bits 31-28
 * Returns the number of words written, or -1:
 *   - action with any of bits 27-0 set: "kv_stim_biphase: invalid action.\n";
 *   - max <= 1 or words NULL: "failed to add control word\n";
 *   - a non-finite argument or a non-finite period, pulse count or pulse width (for
 *     example a frequency of 0), or a pulse width below half a sub-tick (0.52 us, zero and
 *     negative widths included): "kv_stim_biphase: invalid parameters.\n";
 *   - the same message for a train the words cannot hold or that cannot run: a frequency
 *     not above 0, a negative train length, a period of 65536 ticks or more (below
 *     0.4578 Hz; the header holds 16 bits), more than 4095 pulses (12 bits), or a pulse
 *     that does not fit in one period (delay + 2 x width + 66.67 us > 1e6 / frequency);
 *   - a word that does not fit: "get_stim_array: ran of space in word array\n" (the words
 *     already written stay).
 * A phase remainder that rounds up to 32 sub-ticks is drawn as one more whole tick.
 * Messages go to standard error. Pure computation; needs no connection.
 * Example: kv_stim_biphase(w, 16, 100, 100, 10, 0.2, 0, 0) returns 4 with the words
 * 0x0012C00A, 0x0006200A, 0x00010000, 0x0006208A.
 */
KIVOLIB_API int kv_stim_biphase(uint32_t* words, int max, double frequency, double trainLength,
                                unsigned ampl, double pulseWidth, double delay, int action);

/* ---- Recording trials, impedance and implant transceiver --------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KIVOLIB_H */
