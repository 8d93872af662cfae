/*
 * Makes the wake-up descriptor on POSIX. Linux uses one non-blocking eventfd that serves as both
 * ends; other systems use a non-blocking pipe whose read end is polled.
 */
#include "network/WakeUp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace Network {

WakeUp::WakeUp() {
#ifdef __linux__
  readFd_ = writeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (::pipe(fds) == 0) {
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
#endif
}

WakeUp::~WakeUp() {
  if (readFd_ >= 0) ::close(readFd_);
  // On Linux the eventfd is both ends, so it is closed only once.
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

void WakeUp::Signal() {
  if (writeFd_ < 0) return;
#ifdef __linux__
  const uint64_t one = 1;
#else
  const uint8_t one = 1;
#endif
  // A full pipe or counter already wakes the reader: a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(writeFd_, &one, sizeof one);
}

void WakeUp::Clear() {
  if (readFd_ < 0) return;
  uint8_t sink[64];
  // Reading until the descriptor would block drains every pending signal. An eventfd hands over
  // its whole counter in one read.
  while (::read(readFd_, sink, sizeof sink) > 0) {
  }
}

}  // namespace Network
