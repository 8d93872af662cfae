// What the current session's link reports of its state for diagnostics.
#include "connection/OperNetwork.h"

#include <memory>

namespace Network {
namespace OperNetwork {

using kivo::Session;

std::optional<uint64_t> KernelDrops() {
#ifdef __linux__
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  if (s == nullptr || s->Link() == nullptr) return std::nullopt;
  return s->Counters().kernelDrops;  // SO_RXQ_OVFL reports them with each datagram
#else
  return std::nullopt;
#endif
}

}  // namespace OperNetwork
}  // namespace Network
