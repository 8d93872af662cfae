#include "network/LinkWait.h"

#include <cstdint>

namespace Network {

size_t LinkWait::Add(int fd, short events) {
  fds_.push_back(Platform::PollFd{Platform::ToSocket(fd), events, 0});  // poll skips negative descriptors
  return fds_.size() - 1;
}

void LinkWait::Wait(OutputClient& sender, WakeUp& wake, std::chrono::milliseconds limit) {
  CircularKivoBuffer* ring = sender.ring;
  bool armed = false;
  size_t ringEntry = SIZE_MAX;
  if (ring != nullptr && sender.IsOpen()) {
    if (sender.Blocked()) {
      Add(sender.fd, POLLOUT);
    } else {
      armed = true;
      // Packets published and not sent while the socket takes them: look at the sockets
      // without waiting.
      if (!ring->PrepareWait(sender.sentPosition) || sender.pendingLength > 0) limit = std::chrono::milliseconds(0);
      ringEntry = Add(ring->WakeFd(), POLLIN);
    }
  }
  const size_t wakeEntry = Add(wake.Fd(), POLLIN);
  const int r = Platform::Poll(fds_.data(), fds_.size(), static_cast<int>(limit.count()));
  if (r <= 0) {
    for (Platform::PollFd& p : fds_) p.revents = 0;
  }
  // Signals are consumed only where the wait saw them: a read that finds nothing costs a
  // system call on every wake-up at full rate.
  if (armed) ring->EndWait(Ready(ringEntry));
  if (Ready(wakeEntry)) wake.Clear();
}

}  // namespace Network
