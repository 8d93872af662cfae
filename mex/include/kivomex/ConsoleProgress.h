#pragma once
// Long waits of a command (the start-up handshake, an impedance measurement, a transceiver
// answer) shown in the host's console once a second after the first second:
// "kivomex: waiting for the instrument's configuration (2 s, 14 of 38 modules)...".
// And the call through which the host may interrupt any wait of a command.
#include "connection/HostPoll.h"
#include "connection/WaitProgress.h"

namespace KivoMexFcn {

// A reporter for the waits of the running command. The waits call it on the thread that
// waits, which for a command is the host's own: the only thread that may print. Under the
// command's HostPoll, what the host throws while the line is shown (an interrupt delivered
// by the flush) is kept there and ends the wait, instead of passing through kivolib.
kivo::WaitProgressFn ConsoleProgress();

// The call into the host that lets it deliver a pending interrupt (Ctrl-C) while a command
// waits: an empty evaluation, out of which Octave (and the test host) throw their interrupt.
// Empty for hosts where that is not confirmed (MATLAB): their waits run to their own ends.
kivo::HostPoll::Call InterruptPoll();

}  // namespace KivoMexFcn
