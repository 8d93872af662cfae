#pragma once
// The entry's logic behind mexFunction, and the exit hook registered with mexAtExit.
#include <cstddef>

#include "kivomex/MexApi.h"

namespace KivoMexFcn {

// Everything mexFunction does, raising by throwing MexError (mexFunction turns that into
// the host's error once the call's buffers are released).
void Entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Closes the connection: stops and joins the network thread, frees cache, client and link.
void StopNetwork();
// The stimulation reports the last command gathered, as one text ("" when none), into
// `out`; the reports are dropped. Throws nothing.
void TakeStimWarning(char* out, size_t bytes) noexcept;
// The command's queued warnings (Warn), at most `most` of them (the last saying how many
// more there were), copied into `texts` with their identifiers; the queue is emptied.
constexpr size_t kWarningBytes = 2048;
size_t TakeWarnings(char (*texts)[kWarningBytes], const char** ids, size_t most) noexcept;

}  // namespace KivoMexFcn
