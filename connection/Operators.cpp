// The operators of the current session's link: connections on the TCP link, the
// trial-descriptor sender on the UDP link.
#include "connection/OperNetwork.h"

#include "platform/Sockets.h"  // htonl

#include <memory>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace Network {
namespace OperNetwork {

namespace {

// 192.168.42.0 in host order: operators are numbered by their last octet on that network.
constexpr uint32_t kInstrumentNetwork = 0xC0A82A00u;

}  // namespace

using kivo::Session;

bool ConnectOperator(unsigned n) {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  TCPOperNetwork* link = s != nullptr ? s->TCPLink() : nullptr;
  if (link == nullptr || n > 255) return false;
  return link->AddOperator(htonl(kInstrumentNetwork | n));
}

bool RequestOperatorTrialDesc(unsigned n) {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  TCPOperNetwork* link = s != nullptr ? s->TCPLink() : nullptr;
  OperClient* op = link != nullptr ? link->GetOperator(n) : nullptr;
  if (op == nullptr) return false;
  // Its answer is paired with this request (KivoCache::NoteTrialAsked).
  const uint64_t asked = s->Cache().NoteTrialAsked(n);
  if (op->RequestTrialDesc()) return true;
  s->Cache().CancelTrialAsk(n, asked);
  return false;
}

std::vector<unsigned> ConnectedOperators() {
  std::vector<unsigned> ids;
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  if (TCPOperNetwork* link = s != nullptr ? s->TCPLink() : nullptr)
    for (const auto& entry : link->GetOperators()) ids.push_back(entry.first);
  return ids;
}

std::vector<unsigned> ClosedOperators() {
  std::vector<unsigned> ids;
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  if (TCPOperNetwork* link = s != nullptr ? s->TCPLink() : nullptr)
    for (uint32_t id : link->ClosedOperators()) ids.push_back(id);
  return ids;
}

bool AnswersKnownBySender(unsigned n) {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  if (s == nullptr || n == 0) return false;
  if (TCPOperNetwork* tcp = s->TCPLink()) return tcp->GetOperator(n) != nullptr;
  auto* udp = s->Network() == kUDPNetwork ? dynamic_cast<UDPOperNetwork*>(s->Link()) : nullptr;
  return udp != nullptr && udp->OperatorSource(n) != 0;
}

TCPOperNetwork* OpenTCPLink() {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  return s != nullptr ? s->TCPLink() : nullptr;
}

}  // namespace OperNetwork
}  // namespace Network
