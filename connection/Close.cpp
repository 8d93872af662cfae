// Closing the default session, or one given.
#include "connection/OperNetwork.h"

#include <memory>

namespace Network {
namespace OperNetwork {

using kivo::Session;

void CloseSession(const std::shared_ptr<Session>& s) noexcept {
  if (s == nullptr) return;
  // Only the session given: another thread may have opened a newer one meanwhile.
  std::shared_ptr<Session> current = kivo::CurrentSession();
  if (current == s) {
    NetworkShutdown();
    return;
  }
  s->Close();
}

void NetworkShutdown() noexcept {
  std::shared_ptr<Session> s = kivo::ExchangeCurrentSession(nullptr);
  // The thread that feeds the cache stops before the cache goes (when the last call that
  // holds the session leaves).
  if (s != nullptr) s->Close();
}

}  // namespace OperNetwork
}  // namespace Network
