#pragma once
// A byte ring that carries outgoing packets from the threads that build them to the one
// thread that sends them: producers reserve room, build packets in place and publish;
// the sender reads published bytes without a lock and without copying.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "network/WakeUp.h"

namespace Network {

class CircularKivoBuffer {
 public:
  // capacity is rounded up to a power of two of at least 4096 bytes.
  CircularKivoBuffer(uint64_t capacity, std::string name);
  ~CircularKivoBuffer();
  CircularKivoBuffer(const CircularKivoBuffer&) = delete;
  CircularKivoBuffer& operator=(const CircularKivoBuffer&) = delete;

  uint64_t Capacity() const { return capacity_; }
  // The offset in the storage of an absolute position.
  uint64_t Offset(uint64_t position) const { return position & (capacity_ - 1); }
  const std::string& Name() const { return name_; }

  // ---- Producer side ----
  // Packets are produced only inside an Operation: a thread opens one, reserves room for
  // each packet, builds it in place and publishes. Other producers wait until the operation
  // ends, so a half-built packet of one thread is never published by another; leaving the
  // scope (also by an exception) withdraws whatever is still unpublished and ends it, so no
  // forgotten call can keep the ring from other producers.
  class Operation {
   public:
    // ok() is false when another producer did not finish within the producer wait.
    explicit Operation(CircularKivoBuffer& ring);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    bool ok() const { return ok_; }

    // Room for a packet of `bytes` bytes, rounded up to whole words, or null when the
    // operation is not ok(), bytes is 0 or larger than the largest packet (1020 bytes).
    uint8_t* Reserve(size_t bytes) { return ok_ ? ring_.Reserve(bytes) : nullptr; }
    // Publishes every packet reserved so far; the operation stays open.
    void Publish() {
      if (ok_) ring_.Publish();
    }
    // Gives back every unpublished reservation; the sender never sees those bytes.
    void Withdraw() {
      if (ok_) ring_.Withdraw();
    }

   private:
    CircularKivoBuffer& ring_;
    bool ok_;
  };

  // ---- Sender side (lock-free reads) ----
  const uint8_t* Data() const { return data_.get(); }
  uint64_t Committed() const { return committed_.load(std::memory_order_acquire); }
  uint64_t Reserved() const { return reserved_.load(std::memory_order_acquire); }
  // Absolute position at which the last skipped tail starts: the data of the lap
  // WrapPosition() / capacity stops there and the next packet starts at the following lap.
  // ~0 when no tail has been skipped since the last reset. Being absolute, a mark can only
  // ever match the lap it was set in.
  uint64_t WrapPosition() const { return wrapPosition_.load(std::memory_order_acquire); }
  // The same mark as an offset: where the data of the lap that last reached the end of the
  // storage stops; capacity when that lap used the whole ring.
  uint64_t WrapMark() const { return wrapMark_.load(std::memory_order_acquire); }
  // Free space ahead of the producers, seen from a sender at `sentPosition`.
  int64_t FreeAhead(uint64_t sentPosition) const {
    return static_cast<int64_t>(capacity_) - static_cast<int64_t>(Reserved() - sentPosition);
  }
  // Published bytes below this position may have been overwritten by reservations that were
  // later withdrawn (a withdrawal gives the room back, so Reserved() no longer shows how far
  // those writes reached). A sender below it has been lapped. Read it after Reserved().
  uint64_t OverwrittenBelow() const { return overwrittenBelow_.load(std::memory_order_acquire); }

  // Empties the ring (zeroed storage, positions 0). Done by a network thread before it opens
  // its sockets. Returns false, leaving the ring as it is, when a producer's operation did
  // not end within the producer wait; the sender then starts at Committed().
  bool Reset();

  // ---- Waking the sender ----
  // The sender's thread waits on WakeFd() next to its sockets instead of polling the ring.
  // Before it waits it calls PrepareWait with its position: false means packets were
  // published beyond it meanwhile (send them instead of waiting). Between PrepareWait and
  // EndWait every Publish signals WakeFd(); outside that window publishing costs no system
  // call.
  bool PrepareWait(uint64_t sentPosition);
  // signalled: WakeFd() was seen readable (its signal is then consumed).
  void EndWait(bool signalled = true);
  int WakeFd() const { return wake_.Fd(); }

  static constexpr uint64_t kNoWrap = ~uint64_t{0};
  static constexpr std::chrono::milliseconds kProducerWait{2000};

 private:
  // The producer steps behind Operation. Reserve starts the thread's hold on the producers
  // when it has none; Publish and Withdraw end it unless an Operation is open.
  uint8_t* Reserve(size_t bytes);
  void Publish();
  void Withdraw();
  bool LockProducers();  // false after kProducerWait
  bool Acquire();
  void Release();
  bool OwnedHere() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  void RestoreWrap();

  const uint64_t capacity_;
  const std::string name_;
  std::unique_ptr<uint8_t[]> data_;
  std::atomic<uint64_t> reserved_{0};
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> wrapMark_;
  std::atomic<uint64_t> wrapPosition_{kNoWrap};
  std::atomic<uint64_t> overwrittenBelow_{0};

  // Producers are serialised by this lock; the sender never takes it.
  std::mutex producerMutex_;
  std::atomic<std::thread::id> owner_{};
  int pins_ = 0;                  // open Operation scopes of the owner
  uint64_t savedWrapMark_ = 0;    // marks at the start of the owner's operation
  uint64_t savedWrapPosition_ = 0;

  std::atomic<bool> senderWaiting_{false};
  WakeUp wake_;
};

}  // namespace Network
