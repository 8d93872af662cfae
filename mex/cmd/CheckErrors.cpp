// Reports the instrument's queued error messages before every command.
#include <string>
#include <vector>

#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// Messages are taken oldest first, in the order the instrument reported them, up to and
// including the first fatal one; the rest wait for the next command. They are taken under
// the cache lock and shown after it is released, so that a host which turns a warning
// into an error cannot leave the lock held.
void CheckErrors() {
  KivoCache* cache = Network::OperNetwork::gKivoCache;
  if (cache == nullptr) return;
  std::vector<std::string> warnings;
  std::string fatal;
  bool haveFatal = false;
  {
    auto lock = cache->GetLock();
    ErrorBuffer<1024>& queue = cache->GetErrorBuffer(lock);
    const int waiting = queue.Size();
    for (int i = 0; i < waiting && !haveFatal; ++i) {
      ErrorMessage message = queue.PopOldest();
      if (message.RequiresError()) {
        fatal = std::move(message.text);
        haveFatal = true;
      } else {
        warnings.push_back(std::move(message.text));
      }
    }
  }
  for (const std::string& w : warnings) mexWarnMsgTxt(w.c_str());
  if (haveFatal) Raise(fatal);
}

}  // namespace KivoMexFcn
