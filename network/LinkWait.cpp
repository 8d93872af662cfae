#include "network/LinkWait.h"

namespace Network {

size_t LinkWait::Add(int fd, short events) {
  fds_.push_back(pollfd{fd, events, 0});  // poll skips negative descriptors
  return fds_.size() - 1;
}

void LinkWait::Wait(OutputClient& sender, WakeUp& wake, std::chrono::milliseconds limit) {
  CircularKivoBuffer* ring = sender.ring;
  bool armed = false;
  if (ring != nullptr && sender.IsOpen()) {
    if (sender.Blocked()) {
      Add(sender.fd, POLLOUT);
    } else {
      armed = true;
      // Packets published and not sent while the socket takes them: look at the sockets
      // without waiting.
      if (!ring->PrepareWait(sender.sentPosition) || sender.pendingLength > 0) limit = std::chrono::milliseconds(0);
      Add(ring->WakeFd(), POLLIN);
    }
  }
  Add(wake.Fd(), POLLIN);
  const int r = ::poll(fds_.data(), fds_.size(), static_cast<int>(limit.count()));
  if (r <= 0) {
    for (pollfd& p : fds_) p.revents = 0;
  }
  if (armed) ring->EndWait();
  wake.Clear();
}

}  // namespace Network
