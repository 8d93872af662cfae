#pragma once
// Long waits of a command (the start-up handshake, an impedance measurement, a transceiver
// answer) shown in the host's console once a second after the first second:
// "kivomex: waiting for the instrument's configuration (2 s, 14 of 38 modules)...".
#include "connection/WaitProgress.h"

namespace KivoMexFcn {

// A reporter for the waits of the running command. The waits call it on the thread that
// waits, which for a command is the host's own: the only thread that may print.
kivo::WaitProgressFn ConsoleProgress();

}  // namespace KivoMexFcn
