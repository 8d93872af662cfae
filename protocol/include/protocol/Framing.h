#pragma once
// The framing rule of every link and ring: packets follow each other back to back and
// the first byte of each (`size`, in 32-bit words) gives the distance to the next.
#include <cstddef>
#include <cstdint>

namespace kivo {

struct Frame {
  enum class Kind {
    NeedMore,   // fewer than 8 bytes, or fewer than size x 4: offer nothing yet
    Packet,     // a whole packet of `length` bytes is at the front
    OutOfStep,  // size 0, 1 or 2: no packet can start here; discard the link's buffered bytes
  };
  Kind kind = Kind::NeedMore;
  size_t length = 0;
};

// Looks at the front of a receive buffer holding `len` bytes.
inline Frame FrontFrame(const uint8_t* data, size_t len) {
  if (len >= 1 && data[0] < 3) return {Frame::Kind::OutOfStep, 0};
  if (len < 8) return {};
  const size_t words = data[0];
  const size_t bytes = words * 4;
  if (len < bytes) return {};
  return {Frame::Kind::Packet, bytes};
}

}  // namespace kivo
