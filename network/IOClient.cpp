/*
 * Receives socket bytes into one input buffer and hands out the complete packets at its front. For
 * a datagram socket, RecvFromNetwork fills a batch of up to kRecvBatch datagrams, each in its own
 * inputCapacity-sized slot of scratch, then appends one datagram per call; a stream socket copies
 * what fits. The readers HasPacket, FrontPackets, DeletePacket and RemoveFront work on the same
 * buffer under `lock`. Link counters and heldSender_ follow every append and removal.
 */
#include "network/IOClient.h"

#include <algorithm>
#include <cstring>

#include "network/LinkCounters.h"
#include "protocol/Framing.h"

namespace Network {

// scratch has one inputCapacity-sized slot per datagram of a batch; a stream read uses only its
// start.
IOClient::IOClient(CircularKivoBuffer* r, uint64_t mw, uint64_t capacity)
    : OutputClient(r, mw), input(new uint8_t[capacity]), inputCapacity(capacity), scratch(new uint8_t[capacity * kRecvBatch]) {}

IOClient::~IOClient() = default;

void IOClient::CountKernelDrops() {
  const uint32_t drops = KernelDrops();
  // Counts only the change since the last report; the unsigned subtraction wraps, so going from
  // 0xFFFFFFFE to 1 counts 3.
  if (drops != reportedKernelDrops_) {
    CountLink(counters, &LinkCounterState::kernelDrops, drops - reportedKernelDrops_);  // wraps like the kernel's counter
    reportedKernelDrops_ = drops;
  }
}

// Consumes datagram queueNext_ from its scratch slot and returns the bytes now held. Empty
// datagrams are skipped uncounted; truncated or too large ones are dropped whole; the filter may
// drop one or name its sender.
int64_t IOClient::AppendNextDatagram(uint64_t freeBytes) {
  const SocketData::Datagram d = queue_[queueNext_];
  const uint8_t* bytes = scratch.get() + queueNext_ * inputCapacity;
  ++queueNext_;
  if (d.length == 0 && !d.truncated) return static_cast<int64_t>(used);
  CountLink(counters, &LinkCounterState::datagramsReceived);
  if (d.truncated || d.length > freeBytes) {
    CountLink(counters, &LinkCounterState::oversizeDrops);
    return static_cast<int64_t>(used);
  }
  const int sender = filter_ ? filter_(bytes, d.length, d.source) : kAnySender;
  if (sender == kDropDatagram) return static_cast<int64_t>(used);
  std::lock_guard<std::mutex> guard(lock);
  // Bytes of another sender still held (a partial packet): nothing held is one sender's.
  heldSender_ = used == 0 || heldSender_ == static_cast<unsigned>(sender) ? static_cast<unsigned>(sender) : kAnySender;
  std::memcpy(input.get() + used, bytes, d.length);
  used += d.length;
  return static_cast<int64_t>(used);
}

// Returns -1 when closed or on a fatal error, 0 when free space is at most minFree or the peer
// closed, else the bytes held.
int64_t IOClient::RecvFromNetwork(uint64_t minFree) {
  if (!IsOpen()) return -1;  // the failure that closed it was noted then
  const uint64_t freeBytes = inputCapacity - Used();
  if (freeBytes <= minFree) return 0;
  if (IsUDP()) {
    if (!HasQueuedDatagrams()) {
      const int n = RecvMany(scratch.get(), inputCapacity, queue_, kRecvBatch);
      CountKernelDrops();
      if (n <= 0) {
        queueCount_ = queueNext_ = 0;
        // Nothing received is not a failure: the bytes held are returned.
        return n == 0 ? static_cast<int64_t>(used) : AfterFailedReceive();
      }
      queueCount_ = static_cast<unsigned>(n);
      queueNext_ = 0;
      datagramsRead_ += queueCount_;
    }
    return AppendNextDatagram(freeBytes);
  }
  // A stream read takes only what fits.
  const int64_t n = RecvFrom(scratch.get(), freeBytes, 0);
  if (n > 0) {
    std::lock_guard<std::mutex> guard(lock);
    std::memcpy(input.get() + used, scratch.get(), static_cast<size_t>(n));
    used += static_cast<uint64_t>(n);
    return static_cast<int64_t>(used);
  }
  if (n == 0) {
    lostError = kPeerClosed;
    Close();
    return 0;
  }
  return AfterFailedReceive();
}

// Would-block returns quietly, other non-fatal errors are logged and ignored, and a fatal error
// closes the socket.
int64_t IOClient::AfterFailedReceive() {
  const int error = Platform::LastSocketError();
  const SocketFailure kind = ClassifySocketError(error, IsUDP());
  if (kind == SocketFailure::WouldBlock) return static_cast<int64_t>(used);
  if (errorLog != nullptr) errorLog->ReceiveFailed(error);
  if (kind != SocketFailure::Fatal) return static_cast<int64_t>(used);  // a datagram socket carries on
  lostError = error;
  Close();
  return -1;
}

// Needs `lock` held. It clears the whole buffer, not just the front byte, and returns true only
// when it did.
bool IOClient::DiscardIfOutOfStepLocked() {
  if (used == 0 || input[0] >= 3) return false;
  // No packet can start here and the protocol has no marker to find the next one.
  used = 0;
  heldSender_ = kAnySender;
  CountLink(counters, &LinkCounterState::outOfStepDiscards);
  return true;
}

// The packet points into `input`, so it is valid only until the front is removed.
kivo::KivoPacket IOClient::HasPacket() {
  std::lock_guard<std::mutex> guard(lock);
  if (DiscardIfOutOfStepLocked()) return {};
  const kivo::Frame f = kivo::FrontFrame(input.get(), used);
  if (f.kind != kivo::Frame::Kind::Packet) return {};
  return kivo::KivoPacket(input.get(), f.length);
}

bool IOClient::DeletePacket(const kivo::KivoPacket& packet) {
  if (!packet.Valid() || packet.Bytes().data() != input.get()) return false;
  std::lock_guard<std::mutex> guard(lock);
  // The first byte gives the length in 4-byte words: 5 means 20 bytes.
  const uint64_t bytes = uint64_t{input[0]} * 4;
  if (bytes < kivo::kHeaderBytes || bytes > used) return false;
  RemoveFrontLocked(bytes);
  return true;
}

// Sets `bytes` to the total length of the packets found, ready for RemoveFront; they point into
// `input`.
size_t IOClient::FrontPackets(kivo::KivoPacket* out, size_t max, uint64_t& bytes) {
  bytes = 0;
  std::lock_guard<std::mutex> guard(lock);
  DiscardIfOutOfStepLocked();
  size_t count = 0;
  while (count < max) {
    const kivo::Frame f = kivo::FrontFrame(input.get() + bytes, used - bytes);
    if (f.kind != kivo::Frame::Kind::Packet) break;  // an out-of-step packet waits to be at the front
    out[count++] = kivo::KivoPacket(input.get() + bytes, f.length);
    bytes += f.length;
  }
  return count;
}

void IOClient::RemoveFront(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  RemoveFrontLocked(bytes);
}

void IOClient::RemoveFrontLocked(uint64_t bytes) {
  // Clamped, so removing more than is held just empties the buffer.
  bytes = std::min(bytes, used);
  std::memmove(input.get(), input.get() + bytes, used - bytes);
  used -= bytes;
  if (used == 0) heldSender_ = kAnySender;
}

}  // namespace Network
