#pragma once
// A link's receive buffer that cuts the byte stream into packets by the framing rule:
// it offers the whole packet at the front and removes exactly size x 4 bytes at a time.
// A front `size` of 0, 1 or 2 cannot start a packet: the buffered bytes are discarded so
// the link gets back in step, and the event is counted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/Framing.h"
#include "protocol/KivoPacket.h"

namespace kivo {

class PacketFramer {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  // The capacity is raised to at least one largest packet, so the front packet always fits.
  explicit PacketFramer(size_t capacity = kDefaultCapacity);

  // Receiving straight into the buffer: up to WriteRoom() bytes at WritePtr(), then Commit(n).
  uint8_t* WritePtr();
  size_t WriteRoom();
  void Commit(size_t n);
  // Copies in up to `len` bytes; answers how many were taken (fewer only when full).
  size_t Append(const uint8_t* data, size_t len);

  // The whole packet at the front, or nothing while it is incomplete. The view stays valid
  // until the next PopFront, Append, WritePtr or Clear.
  std::optional<KivoPacket> Front();
  // Removes the front packet (size x 4 bytes); does nothing when no whole packet is there.
  void PopFront();
  // Hands every whole buffered packet to `f(const KivoPacket&)` in order; answers the count.
  template <typename F>
  size_t Drain(F&& f) {
    size_t n = 0;
    while (auto p = Front()) {
      f(*p);
      PopFront();
      ++n;
    }
    return n;
  }

  size_t Buffered() const { return end_ - begin_; }
  size_t Capacity() const { return buf_.size(); }
  uint64_t OutOfStepCount() const { return outOfStep_; }
  void Clear() { begin_ = end_ = frontLength_ = 0; }

 private:
  void Compact();
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t frontLength_ = 0;  // length of the packet Front() last offered, 0 when none
  uint64_t outOfStep_ = 0;
};

}  // namespace kivo
