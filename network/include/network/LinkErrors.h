#pragma once
// What went wrong on a link's sockets, and what the link does about it. ClassifySocketError
// is the one place that decides whether a failed send or receive is carried on past or ends
// the link; LinkErrors is a link's record of its failed sends and receives (each link owns
// one and hands it to its socket clients), read by any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Network {

enum class SocketFailure {
  WouldBlock,  // nothing to read, or no room to send now: not a failure at all
  Transient,   // on a datagram socket, a passing condition of the network (a route gone,
               // full device queues): this datagram is lost, the socket carries on
  Earlier,     // on a datagram socket, the report of an earlier datagram's fate (an ICMP port
               // unreachable): the call that took it did nothing else, the socket carries on
  Fatal,       // the socket cannot be used any more (a stream that broke, a bad descriptor)
};

// How the link treats the system's error `error` (errno; on Windows the Winsock code) after
// a failed send or receive on a datagram or a stream socket. On a stream socket every
// failure but WouldBlock is fatal: a stream that lost bytes is out of step for good.
SocketFailure ClassifySocketError(int error, bool datagram);

// The system's text for a socket error ("No route to host").
std::string SocketErrorText(int error);

// One direction's failures, as LinkErrors::Read gives them.
struct FailureFigures {
  uint64_t count = 0;     // failed calls
  int lastError = 0;      // the system's code of the newest; 0: none failed
  double lastMsAgo = -1;  // milliseconds since the newest; -1: none failed
};

struct LinkErrorFigures {
  FailureFigures sends;
  FailureFigures receives;
  // From the first failed send after the last send that went to the newest failed send;
  // 0 while sends go.
  double sendsFailingMs = 0;
};

class LinkErrors {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends that have failed for this long, none going between, make the link lost: the span
  // from the first failed send after the last one that went to the newest failed send.
  static constexpr std::chrono::seconds kSendsFailingLimit{2};

  // The network thread's notes. SendWent costs one relaxed load while sends go.
  void SendWent() noexcept;
  void SendFailed(int error, Clock::time_point now = Clock::now()) noexcept;
  void ReceiveFailed(int error, Clock::time_point now = Clock::now()) noexcept;

  // How long sends have been failing (see kSendsFailingLimit); zero while they go. On the
  // network thread; other threads read Read().
  Clock::duration SendsFailingFor() const noexcept;
  bool SendsFailedTooLong() const noexcept { return SendsFailingFor() >= kSendsFailingLimit; }
  // The system's code of the newest failed send; 0: none.
  int LastSendError() const noexcept;

  LinkErrorFigures Read(Clock::time_point now = Clock::now()) const;

 private:
  struct Last {
    int error = 0;
    Clock::time_point at{};
  };
  static FailureFigures Figures(uint64_t count, const Last& last, Clock::time_point now);
  Clock::duration FailingForLocked() const noexcept;

  // A failed send since the last one that went; written under the lock by the network
  // thread, which alone reads it without the lock (to keep SendWent to one load).
  std::atomic<bool> sendsFailing_{false};
  mutable std::mutex lock_;  // the fields below: taken on failures and by readers
  uint64_t failedSends_ = 0;
  uint64_t failedReceives_ = 0;
  Last lastSend_, lastReceive_;
  Clock::time_point failingSince_{};
};

}  // namespace Network
