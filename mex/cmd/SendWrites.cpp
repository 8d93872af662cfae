// The confirmed writes the commands share.
#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// Raises with the timeout failure id when kivolib does not confirm the write, so callers go on
// only after a confirmed change.
void SendBool(unsigned module, unsigned property, bool value) {
  if (!kv::ConfirmBool(module, property, value)) Raise(LibFailureId(ErrId::kTimeout), "failed to set property");
}

void SendComboBox(std::vector<uint8_t>& selection, unsigned module, unsigned property) {
  // Works like SendBool, but for a combo-box selection.
  if (!kv::ConfirmComboBox(&selection, module, property)) Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
}

}  // namespace KivoMexFcn
