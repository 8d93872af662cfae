#include "network/CircularKivoBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/KivoPacket.h"
#include "protocol/Diagnostics.h"

namespace Network {

namespace {
constexpr uint64_t kPage = 4096;
// A power of two, so that offsets are a mask away from positions.
uint64_t RoundCapacity(uint64_t bytes) {
  uint64_t c = kPage;
  while (c < bytes) c <<= 1;
  return c;
}
}  // namespace

CircularKivoBuffer::CircularKivoBuffer(uint64_t capacity, std::string name)
    : capacity_(RoundCapacity(capacity)), name_(std::move(name)), data_(new uint8_t[capacity_]), wrapMark_(capacity_) {
  // Touch every page now so that no page fault happens while packets flow.
  for (uint64_t off = 0; off < capacity_; off += kPage) data_[off] = 0xFF;
}

CircularKivoBuffer::~CircularKivoBuffer() = default;

bool CircularKivoBuffer::LockProducers() {
  if (producerMutex_.try_lock()) return true;
  // Producer operations are short (packets are built in memory), so a waiting producer polls.
  const auto deadline = std::chrono::steady_clock::now() + kProducerWait;
  for (int spins = 0;; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (producerMutex_.try_lock()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

bool CircularKivoBuffer::Acquire() {
  if (OwnedHere()) return true;
  if (!LockProducers()) {
    kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "%s: a packet producer did not finish within %lld ms; packet dropped\n", name_.c_str(),
                 static_cast<long long>(kProducerWait.count()));
    return false;
  }
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  savedWrapMark_ = wrapMark_.load(std::memory_order_relaxed);
  savedWrapPosition_ = wrapPosition_.load(std::memory_order_relaxed);
  return true;
}

void CircularKivoBuffer::Release() {
  if (pins_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_release);
  producerMutex_.unlock();
}

uint8_t* CircularKivoBuffer::Reserve(size_t n) {
  if (n == 0 || n > kivo::kMaxPacketBytes) return nullptr;
  if (!Acquire()) return nullptr;
  const uint64_t bytes = (n + 3) / 4 * 4;
  const uint64_t r = reserved_.load(std::memory_order_relaxed);
  const uint64_t offset = Offset(r);
  const uint64_t room = capacity_ - offset;
  uint64_t at = r;
  if (bytes == room) {
    wrapMark_.store(capacity_, std::memory_order_seq_cst);
  } else if (bytes > room) {
    // The tail from offset to the end holds no packet; the packet starts the next lap.
    wrapMark_.store(offset, std::memory_order_seq_cst);
    wrapPosition_.store(r, std::memory_order_seq_cst);
    at = r + room;
  }
  reserved_.store(at + bytes, std::memory_order_seq_cst);
  return data_.get() + Offset(at);
}

void CircularKivoBuffer::Publish() {
  if (!OwnedHere()) return;
  // Sequentially consistent, like senderWaiting_: either the sender's PrepareWait sees the
  // new position, or this producer sees the sender waiting and wakes it.
  committed_.store(reserved_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  savedWrapMark_ = wrapMark_.load(std::memory_order_relaxed);
  savedWrapPosition_ = wrapPosition_.load(std::memory_order_relaxed);
  Release();
  if (senderWaiting_.load(std::memory_order_seq_cst)) wake_.Signal();
}

bool CircularKivoBuffer::PrepareWait(uint64_t sentPosition) {
  senderWaiting_.store(true, std::memory_order_seq_cst);
  return committed_.load(std::memory_order_seq_cst) == sentPosition;
}

void CircularKivoBuffer::EndWait(bool signalled) {
  senderWaiting_.store(false, std::memory_order_seq_cst);
  if (signalled) wake_.Clear();
}

void CircularKivoBuffer::RestoreWrap() {
  wrapMark_.store(savedWrapMark_, std::memory_order_seq_cst);
  wrapPosition_.store(savedWrapPosition_, std::memory_order_seq_cst);
}

void CircularKivoBuffer::Withdraw() {
  if (!OwnedHere()) return;
  // Every reservation between committed and reserved belongs to this thread's operation.
  const uint64_t committed = committed_.load(std::memory_order_relaxed);
  const uint64_t reached = reserved_.load(std::memory_order_relaxed);
  // Writes up to `reached` landed on the previous lap's bytes up to reached - capacity; of
  // those, the published ones (below committed) may be unsent. Recorded before the room is
  // given back, so a sender that sees the smaller reserved also sees the mark.
  if (reached > capacity_) {
    const uint64_t below = std::min(reached - capacity_, committed);
    if (below > overwrittenBelow_.load(std::memory_order_relaxed)) overwrittenBelow_.store(below, std::memory_order_seq_cst);
  }
  reserved_.store(committed, std::memory_order_seq_cst);
  RestoreWrap();
  Release();
}

bool CircularKivoBuffer::Reset() {
  const bool ownedBefore = OwnedHere();
  if (!ownedBefore && !LockProducers()) {
    kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "%s: not reset, a packet producer did not finish\n", name_.c_str());
    return false;
  }
  std::memset(data_.get(), 0, capacity_);
  reserved_.store(0, std::memory_order_seq_cst);
  committed_.store(0, std::memory_order_seq_cst);
  wrapMark_.store(capacity_, std::memory_order_seq_cst);
  wrapPosition_.store(kNoWrap, std::memory_order_seq_cst);
  overwrittenBelow_.store(0, std::memory_order_seq_cst);
  savedWrapMark_ = capacity_;
  savedWrapPosition_ = kNoWrap;
  if (!ownedBefore) producerMutex_.unlock();
  return true;
}

CircularKivoBuffer::Operation::Operation(CircularKivoBuffer& ring) : ring_(ring), ok_(ring.Acquire()) {
  if (ok_) ++ring_.pins_;
}

CircularKivoBuffer::Operation::~Operation() {
  if (!ok_) return;
  --ring_.pins_;
  if (ring_.reserved_.load(std::memory_order_relaxed) != ring_.committed_.load(std::memory_order_relaxed)) {
    ring_.Withdraw();  // releases too when this was the outermost scope
  } else {
    ring_.Release();
  }
}

}  // namespace Network
