#pragma once
// Instrument functions driven by a multi-step exchange with one module rather than by one
// confirmed write: an impedance measurement of a front end's electrodes, and the implant
// transceiver of a wireless front end (enable, status read, raw command). The MATLAB
// commands and kivolib's kv_imp / kv_transceiver_* both run these.
//
// Each answers 0 on success and -1 on failure, after printing its diagnostic (standard
// error, "<function>: <message>", except where noted). The waits sleep on the calling
// thread without holding the cache lock; each check copies the watched property under the
// lock. A wait also ends, as a failure, as soon as the cache reports a configuration change
//.
#include <cstdint>

#include "connection/WaitProgress.h"

class KivoCache;
class KivoClient;

namespace KivoModuleExchange {

// Checks and sleeps of the waits; tests shorten them.
struct WaitPlan {
  unsigned echoChecks = 100;     // set-up echo, status and command answers: 100 x 50 ms
  unsigned echoIntervalMs = 50;
  unsigned resultChecks = 480;   // impedance results: 480 x 250 ms
  unsigned resultIntervalMs = 250;
  // Hears where an exchange is once a second when it takes longer than a second (on the
  // calling thread); none by default.
  kivo::WaitProgressFn progress;
};

// Measures the impedance of `n` electrodes (0-based ids, all on one module); values[i]
// receives electrode ids[i]'s value, NaN for an over- or underflow.
int MeasureImpedance(KivoCache& cache, KivoClient& client, float* values, const unsigned* ids, int n,
                     const WaitPlan& plan = WaitPlan());
// Front end `index` (0-15): writes its "Implant Search Trigger".
int TransceiverEnable(KivoCache& cache, KivoClient& client, int index, int flag);
// Reads the implant's 32 status words into `words` (64 bytes).
int TransceiverStatus(KivoCache& cache, KivoClient& client, uint16_t* words, int index,
                      const WaitPlan& plan = WaitPlan());
// Sends a command: words[0] the command register word, words[1] the count n, words[2..]
// the n data words (at most 32 are used). 0 once the instrument acknowledged it.
int TransceiverCommand(KivoCache& cache, KivoClient& client, int index, const uint16_t* words,
                       const WaitPlan& plan = WaitPlan());

}  // namespace KivoModuleExchange
