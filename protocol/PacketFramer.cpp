/*
 * Buffers received bytes and splits them into packets by their size byte: bytes come in through
 * WritePtr and Commit or through Append, Front looks at the packet at begin_ and PopFront drops
 * it, and unread bytes move to the start before each write.
 */
#include "protocol/PacketFramer.h"

#include <cstring>

namespace kivo {

PacketFramer::PacketFramer(size_t capacity)
    : buf_(capacity < kMaxPacketBytes ? kMaxPacketBytes : capacity) {}

void PacketFramer::Compact() {
  if (begin_ == 0) return;
  const size_t n = Buffered();
  if (n) std::memmove(buf_.data(), buf_.data() + begin_, n);
  begin_ = 0;
  end_ = n;
}

uint8_t* PacketFramer::WritePtr() {
  Compact();
  return buf_.data() + end_;
}

size_t PacketFramer::WriteRoom() {
  Compact();
  return buf_.size() - end_;
}

void PacketFramer::Commit(size_t n) {
  const size_t room = buf_.size() - end_;
  // PopFront may reset end_ to 0, so no PopFront may come between writing at WritePtr and this
  // Commit.
  end_ += n < room ? n : room;
}

size_t PacketFramer::Append(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  const size_t room = WriteRoom();
  const size_t n = len < room ? len : room;
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
  return n;
}

std::optional<KivoPacket> PacketFramer::Front() {
  const Frame f = FrontFrame(buf_.data() + begin_, Buffered());
  frontLength_ = 0;
  switch (f.kind) {
    case Frame::Kind::Packet:
      frontLength_ = f.length;
      return KivoPacket(buf_.data() + begin_, f.length);
    case Frame::Kind::OutOfStep:
      ++outOfStep_;
      // Out of step drops every buffered byte, since no packet boundary can be found in them.
      Clear();
      return std::nullopt;
    case Frame::Kind::NeedMore:
      break;
  }
  return std::nullopt;
}

void PacketFramer::PopFront() {
  size_t length = frontLength_;
  if (length == 0) {
    const Frame f = FrontFrame(buf_.data() + begin_, Buffered());
    if (f.kind != Frame::Kind::Packet) return;
    length = f.length;
  }
  frontLength_ = 0;
  begin_ += length;
  if (begin_ == end_) begin_ = end_ = 0;
}

}  // namespace kivo
