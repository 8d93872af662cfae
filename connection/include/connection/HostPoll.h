#pragma once
// The host's chance to interrupt a wait. A host that runs the waits on its own thread
// (MATLAB or Octave running a plug-in command) delivers the user's interrupt (Ctrl-C) only
// when that thread calls back into it, and Octave does so by throwing its own exception out
// of the call. A HostPoll is installed on the command's thread for the command's duration;
// every wait of that thread calls it between two of its checks, at most every `interval`
// (the waits never sleep longer than that at once). What the host throws out of the poll, or
// out of any other call into the host run through Run (a progress line's flush), is kept
// here and never passes through the waits' frames: from then on every wait of the thread
// ends at once with its failure, holding and owning nothing, and the kivolib call that
// waited reports KV_ERR_INTERRUPTED. The owner raises the kept exception again once it has
// released everything.
//
// Threads without one (the network thread, timed events, a C or Python caller of kivolib)
// wait exactly as before: HostInterrupted() is false there and costs one thread-local read.
#include <chrono>
#include <exception>
#include <functional>

namespace kivo {

class HostPoll {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};
  // A call into the host; a host delivers a pending interrupt by throwing out of it.
  using Call = std::function<void()>;

  // Installs `poll` (may be empty: then nothing is polled, but Run still keeps what the host
  // throws) for the calling thread until destroyed; an outer one is restored then.
  explicit HostPoll(Call poll, Clock::duration interval = kInterval);
  ~HostPoll();
  HostPoll(const HostPoll&) = delete;
  HostPoll& operator=(const HostPoll&) = delete;

  // Runs a call into the host. When it throws, keeps the exception (the first one only),
  // marks the thread's waits interrupted and answers false.
  bool Run(const Call& call) noexcept;
  // Keeps what the host threw through another way into a frame that catches everything
  // (the first one only) and marks the thread's waits interrupted.
  void Keep(std::exception_ptr thrown) noexcept;
  // Calls the poll when its interval has passed since the last call (or since installed);
  // true once the host has thrown.
  bool Poll() noexcept;
  bool Interrupted() const noexcept { return interrupted_; }
  Clock::duration Interval() const noexcept { return interval_; }
  // What the host threw, handed over (null when it threw nothing).
  std::exception_ptr Take() noexcept;

  // The calling thread's, or null.
  static HostPoll* Current() noexcept;

 private:
  Call poll_;
  Clock::duration interval_;
  Clock::time_point next_;
  std::exception_ptr kept_;
  bool interrupted_ = false;
  HostPoll* outer_;
};

// For a wait, between two checks: true when the calling thread's host has interrupted it
// (the host is called here when the poll's interval has passed). False without a HostPoll.
bool HostInterrupted() noexcept;

// Whether the calling thread's host has interrupted its waits, without calling the host.
bool HostInterruptPending() noexcept;

// The longest one sleep of a wait on the calling thread may last: `wanted`, cut to the
// poll's interval when the thread has a HostPoll.
HostPoll::Clock::duration HostPollSleep(HostPoll::Clock::duration wanted) noexcept;

}  // namespace kivo
