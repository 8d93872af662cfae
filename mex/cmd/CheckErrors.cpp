// Reports the instrument's queued error messages before every command.
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// Messages are taken oldest first, in the order the instrument reported them, up to and
// including the first fatal one; the rest wait for the next command. They are taken under
// the cache lock; the warnings are shown once the command has ended (Warn), so that a host
// which turns a warning into an error cannot leave anything held or the command half-done.
void CheckErrors() {
  for (const kv::InstrumentMessage& m : kv::TakeInstrumentMessages()) {
    if (m.fatal) Raise(ErrId::kRefused, m.text);
    Warn(WarnId::kInstrument, m.text);
  }
}

}  // namespace KivoMexFcn
