#include "network/LinkErrors.h"

#include <algorithm>
#include <system_error>

#include "platform/Sockets.h"

namespace Network {

namespace {

// Conditions of the network between here and the instrument that come and go: a route that
// disappears for a moment (EHOSTUNREACH, ENETUNREACH; EACCES or EPERM from a prohibit route
// or a firewall rule), an interface going down and up, device queues or memory full for a
// moment. A datagram meeting one is lost, as UDP loses datagrams; the next may go.
bool NetworkCondition(int error) {
#ifdef _WIN32
  switch (error) {
    case WSAEHOSTUNREACH: case WSAENETUNREACH: case WSAENETDOWN: case WSAEHOSTDOWN:
    case WSAEACCES: case WSAENOBUFS:
      return true;
    default:
      return false;
  }
#else
  switch (error) {
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
    case EACCES: case EPERM: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
#endif
}

// An ICMP error that an earlier datagram drew (its port was not open, its time to live ran
// out), handed to whichever call on the socket comes next; Winsock reports a port unreachable
// on UDP as a connection reset.
bool EarlierDatagramReport(int error) {
#ifdef _WIN32
  return error == WSAECONNRESET || error == WSAECONNREFUSED || error == WSAENETRESET;
#else
  return error == ECONNREFUSED;
#endif
}

}  // namespace

SocketFailure ClassifySocketError(int error, bool datagram) {
  if (Platform::ErrorWouldBlock(error)) return SocketFailure::WouldBlock;
  if (!datagram) return SocketFailure::Fatal;
  if (EarlierDatagramReport(error)) return SocketFailure::Earlier;
  if (NetworkCondition(error)) return SocketFailure::Transient;
  return SocketFailure::Fatal;
}

std::string SocketErrorText(int error) {
  std::string text = std::system_category().message(error);
  // Windows' texts end in a full stop and a line break.
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "socket error " + std::to_string(error);
  return text;
}

void LinkErrors::SendWent() noexcept {
  if (!sendsFailing_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(lock_);
  sendsFailing_.store(false, std::memory_order_relaxed);
}

void LinkErrors::SendFailed(int error, Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  ++failedSends_;
  lastSend_ = Last{error, now};
  if (!sendsFailing_.load(std::memory_order_relaxed)) failingSince_ = now;
  sendsFailing_.store(true, std::memory_order_relaxed);
}

void LinkErrors::ReceiveFailed(int error, Clock::time_point now) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  ++failedReceives_;
  lastReceive_ = Last{error, now};
}

LinkErrors::Clock::duration LinkErrors::SendsFailingFor() const noexcept {
  if (!sendsFailing_.load(std::memory_order_relaxed)) return Clock::duration::zero();
  std::lock_guard<std::mutex> guard(lock_);
  return FailingForLocked();
}

LinkErrors::Clock::duration LinkErrors::FailingForLocked() const noexcept {
  return sendsFailing_.load(std::memory_order_relaxed) ? lastSend_.at - failingSince_ : Clock::duration::zero();
}

int LinkErrors::LastSendError() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return lastSend_.error;
}

FailureFigures LinkErrors::Figures(uint64_t count, const Last& last, Clock::time_point now) {
  FailureFigures f;
  f.count = count;
  f.lastError = last.error;
  if (count > 0) f.lastMsAgo = std::max(0.0, std::chrono::duration<double, std::milli>(now - last.at).count());
  return f;
}

LinkErrorFigures LinkErrors::Read(Clock::time_point now) const {
  LinkErrorFigures out;
  std::lock_guard<std::mutex> guard(lock_);
  out.sends = Figures(failedSends_, lastSend_, now);
  out.receives = Figures(failedReceives_, lastReceive_, now);
  out.sendsFailingMs = std::chrono::duration<double, std::milli>(FailingForLocked()).count();
  return out;
}

}  // namespace Network
