#pragma once
// The cache's lock. The network thread files every received packet under it while any number
// of query threads read under it; a plain mutex lets a thread that relocks at once (a query in
// a loop) win again and again, so the network thread falls behind the socket and the kernel
// drops datagrams. Here the receiver announces itself and new queries wait until it has had
// its turn: a query already holding the lock finishes, then the receiver goes first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

class CacheMutex {
 public:
  // A query's lock (Lockable, for std::lock_guard and std::unique_lock).
  void lock() {
    while (receiverWaiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    mutex_.lock();
  }
  bool try_lock() { return receiverWaiting_.load(std::memory_order_acquire) == 0 && mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  // Receivers announced and waiting for the lock (for tests of the order).
  int ReceiversWaiting() const { return receiverWaiting_.load(std::memory_order_acquire); }

  // The receiver's lock: ahead of every query that has not locked yet. A free lock is taken
  // at once, at the cost of a plain mutex; only a receiver that finds it held announces
  // itself (two more atomic operations, which would double the cost of filing a packet if
  // paid every time) before it waits.
  // A wait is timed (the longest is kept, for the link's health figures): a reader must never
  // hold the receiver up for long.
  void LockForReceiver() {
    if (mutex_.try_lock()) return;
    const auto start = std::chrono::steady_clock::now();
    receiverWaiting_.fetch_add(1, std::memory_order_acq_rel);
    mutex_.lock();
    receiverWaiting_.fetch_sub(1, std::memory_order_acq_rel);
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited > longestReceiverWaitNs_.load(std::memory_order_relaxed))
      longestReceiverWaitNs_.store(waited, std::memory_order_relaxed);  // only the receiver writes it
  }

  // The longest the receiver waited for the lock (nanoseconds) since the last take; the
  // figure starts again at 0.
  int64_t TakeLongestReceiverWaitNs() { return longestReceiverWaitNs_.exchange(0, std::memory_order_relaxed); }
  int64_t LongestReceiverWaitNs() const { return longestReceiverWaitNs_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<int> receiverWaiting_{0};
  std::atomic<int64_t> longestReceiverWaitNs_{0};
};

// Holds the cache lock for the receiver for its scope.
class ReceiverLock {
 public:
  explicit ReceiverLock(CacheMutex& m) : m_(m) { m_.LockForReceiver(); }
  ~ReceiverLock() { m_.unlock(); }
  ReceiverLock(const ReceiverLock&) = delete;
  ReceiverLock& operator=(const ReceiverLock&) = delete;

 private:
  CacheMutex& m_;
};
