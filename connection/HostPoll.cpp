/*
 * A stack of pollers kept per thread: constructing a HostPoll makes it the thread's current one
 * and remembers the outer one, so nested commands see the innermost. HostInterrupted runs the
 * current poll call at most once per interval, and HostPollSleep shortens a sleep to that
 * interval. An exception from the call is kept, and it marks the poller interrupted for good.
 */
#include "connection/HostPoll.h"

#include <algorithm>
#include <utility>

namespace kivo {

namespace {

// The HostPoll of the command running on this thread.
thread_local HostPoll* tCurrent = nullptr;

}  // namespace

HostPoll::HostPoll(Call poll, Clock::duration interval)
    : poll_(std::move(poll)), interval_(interval), next_(Clock::now() + interval), outer_(tCurrent) {
  tCurrent = this;
}

// HostPolls on one thread must end in reverse order of creation; otherwise tCurrent is restored to
// a poller that has already gone.
HostPoll::~HostPoll() { tCurrent = outer_; }

bool HostPoll::Run(const Call& call) noexcept {
  if (!call) return true;
  try {
    call();
    return true;
  } catch (...) {
    Keep(std::current_exception());
    return false;
  }
}

void HostPoll::Keep(std::exception_ptr thrown) noexcept {
  // Only the first exception is kept for Take; a later one still sets interrupted_, and Poll then
  // answers true at once without calling poll_ again.
  if (!kept_) kept_ = std::move(thrown);
  interrupted_ = true;
}

bool HostPoll::Poll() noexcept {
  if (interrupted_) return true;
  if (!poll_) return false;
  const Clock::time_point now = Clock::now();
  if (now < next_) return false;
  Run(poll_);
  next_ = Clock::now() + interval_;
  return interrupted_;
}

std::exception_ptr HostPoll::Take() noexcept { return std::exchange(kept_, nullptr); }

HostPoll* HostPoll::Current() noexcept { return tCurrent; }

bool HostInterrupted() noexcept { return tCurrent != nullptr && tCurrent->Poll(); }

bool HostInterruptPending() noexcept { return tCurrent != nullptr && tCurrent->Interrupted(); }

HostPoll::Clock::duration HostPollSleep(HostPoll::Clock::duration wanted) noexcept {
  if (tCurrent == nullptr) return wanted;
  // Example: wanted 50 ms with a 10 ms interval gives 10 ms; a zero interval gives 1 ms.
  const HostPoll::Clock::duration least = std::chrono::milliseconds(1);  // never a spin
  return std::min(wanted, std::max(tCurrent->Interval(), least));
}

}  // namespace kivo
