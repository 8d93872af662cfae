#pragma once
// How a network thread waits for work instead of spinning: in one poll on its sockets, the
// wake-up of the ring it sends from and the link's own wake-up (stop, new connections).
#include "platform/Sockets.h"

#include <chrono>
#include <vector>

#include "network/OutputClient.h"
#include "network/WakeUp.h"

namespace Network {

class LinkWait {
 public:
  // Longest single wait: a safety net only, every event that matters wakes the thread.
  static constexpr std::chrono::milliseconds kLongestWait{100};

  // Starts a new set of descriptors for the next wait.
  void Clear() { fds_.clear(); }
  // Waits for fd to become readable; ignored when fd is closed (negative). Returns the index
  // of the entry, for Ready().
  size_t AddReadable(int fd) { return Add(fd, POLLIN); }

  // Sends nothing and waits until a socket given is readable, the sender can make progress
  // (packets published beyond what it sent, or a full socket buffer that drained) or wake is
  // signalled; at most `limit`. Returns at once, without a system call, when the sender has
  // published packets waiting and a socket that can take them.
  void Wait(OutputClient& sender, WakeUp& wake, std::chrono::milliseconds limit = kLongestWait);

  // True when the entry `index` was reported ready (readable, hung up or failed) by the last Wait.
  bool Ready(size_t index) const {
    return index < fds_.size() && (fds_[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

 private:
  size_t Add(int fd, short events);
  std::vector<Platform::PollFd> fds_;
};

}  // namespace Network
