#pragma once
// How a waiting command thread learns that the receive thread has filed something: a wait
// for an answer (a property echo, an operator's trial descriptor) sleeps here and is woken
// as soon as the receive thread files a configuration packet, instead of polling on a
// fixed step. Closing the signal wakes every wait for good (the connection is going away).
//
// The receive thread pays one relaxed load per batch it files when nobody waits. A waiter
// registers before it looks at the cache, and looks under the cache lock, so an answer
// filed between its look and its sleep is never missed: either the look sees the answer,
// or the filing (made visible by the same lock) sees the waiter and wakes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

class FilingSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Receive thread: something was filed. A relaxed check when nobody waits.
  void Filed() noexcept {
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
    Bump();
  }

  // Wakes every wait, now and later: each then sees Closed().
  void Close() noexcept {
    closed_.store(true, std::memory_order_release);
    Bump();
  }
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // True while no wait is registered (a relaxed look).
  bool Idle() const noexcept { return waiters_.load(std::memory_order_relaxed) == 0; }

  // One waiting thread's registration, for as long as it waits.
  class Waiter {
   public:
    explicit Waiter(FilingSignal& s) : s_(s) {
      s_.waiters_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Waiter() { s_.waiters_.fetch_sub(1, std::memory_order_relaxed); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Call before each look at the cache; Sleep then returns at once if anything was filed
    // after this mark.
    void Mark() {
      const std::lock_guard<std::mutex> hold(s_.mutex_);
      seen_ = s_.generation_;
    }
    // Sleeps until something is filed after the last Mark, the signal closes, or `until`.
    void SleepUntil(Clock::time_point until) {
      std::unique_lock<std::mutex> hold(s_.mutex_);
      s_.wake_.wait_until(hold, until, [this] { return s_.generation_ != seen_ || s_.Closed(); });
    }

    // Sleeps until `until` unless the signal closes, whatever is filed meanwhile.
    void SleepUnlessClosed(Clock::time_point until) {
      std::unique_lock<std::mutex> hold(s_.mutex_);
      s_.wake_.wait_until(hold, until, [this] { return s_.Closed(); });
    }

   private:
    FilingSignal& s_;
    uint64_t seen_ = 0;
  };

 private:
  void Bump() noexcept {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++generation_;
    }
    wake_.notify_all();
  }


  std::atomic<int> waiters_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t generation_ = 0;
};

enum class WaitEnd { Done, TimedOut, Closed };

// Waits until `done()` holds, `budget` has passed or the signal closes. `done` is checked at
// once, then whenever something is filed, and at least every `recheck` (for conditions that
// change without a filing). A budget of zero or less checks nothing and times out.
template <typename Done>
WaitEnd WaitForFiling(FilingSignal& signal, FilingSignal::Clock::duration budget, Done done,
                      FilingSignal::Clock::duration recheck = std::chrono::milliseconds(50)) {
  if (budget <= FilingSignal::Clock::duration::zero()) return WaitEnd::TimedOut;
  const auto deadline = FilingSignal::Clock::now() + budget;
  FilingSignal::Waiter waiter(signal);
  for (;;) {
    if (signal.Closed()) return WaitEnd::Closed;
    waiter.Mark();
    if (done()) return WaitEnd::Done;
    const auto now = FilingSignal::Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    waiter.SleepUntil(now + recheck < deadline ? now + recheck : deadline);
  }
}
