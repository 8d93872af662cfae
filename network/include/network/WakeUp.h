#pragma once
// A descriptor that a network thread waits on next to its sockets, so that another thread can
// wake it at once: a producer that published packets, a shutdown, a new operator connection.
// An eventfd where the platform has one, else a non-blocking pipe; on Windows a loopback
// socket connected to itself (opened on first use).
#ifdef _WIN32
#include <mutex>
#endif

namespace Network {

class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // The descriptor that becomes readable after Signal; -1 when none could be made (waits
  // then end by their time-out only).
#ifdef _WIN32
  int Fd() const;
#else
  int Fd() const { return readFd_; }
#endif
  // Makes Fd() readable until the next Clear. Safe from any thread, never blocks.
  void Signal();
  // Consumes every signal so far (the waiting thread, after it woke).
  void Clear();

 private:
#ifdef _WIN32
  void Open() const;
  mutable std::once_flag once_;
  mutable int readFd_ = -1;
  mutable int writeFd_ = -1;
#else
  int readFd_ = -1;
  int writeFd_ = -1;
#endif
};

}  // namespace Network
