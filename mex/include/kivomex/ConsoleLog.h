#pragma once
// The system's diagnostics in the host's command window. Every text still goes where it
// always went (standard output or standard error, unchanged); where the host's user does not
// see standard error (MATLAB's desktop), the standard-error texts are also shown in the
// command window. Octave shows standard error itself, so there nothing is mirrored (each
// text shows once); the choice is made when the plug-in is built for its host. Only the host's
// thread may print there: texts reported meanwhile (by the network thread, a timed event or
// the command itself) are queued, at most kMaxQueued of them, and shown by the host's thread
// at the end of the call and at the start of the next one.
#include <cstddef>

namespace KivoMexFcn {
namespace ConsoleLog {

constexpr size_t kMaxQueued = 64;

// Installs the sink (once) and notes the calling thread as the host's. At the exit hook,
// Remove() puts the default back.
void Install();
void Remove();
// On the host's thread, at a point where nothing is held: shows the queued texts with
// mexPrintf, then a count of those that did not fit the queue.
void ShowQueued();

}  // namespace ConsoleLog
}  // namespace KivoMexFcn
