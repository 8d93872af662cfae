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

#if defined(__linux__)
#include <pthread.h>
#endif

// The mutex under CacheMutex. On Linux it inherits priority: the network thread runs in the
// real-time class where it may, and a query thread of ordinary priority that holds the lock
// when the network thread needs it runs at the network thread's priority until it lets go,
// instead of waiting behind whatever else keeps the cores busy (tens of milliseconds on a
// loaded machine). Elsewhere a plain mutex.
#if defined(__linux__)
class InheritingMutex {
 public:
  InheritingMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~InheritingMutex() { pthread_mutex_destroy(&m_); }
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};
#else
using InheritingMutex = std::mutex;
#endif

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
  InheritingMutex mutex_;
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
