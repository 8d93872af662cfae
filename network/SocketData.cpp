#include "network/SocketData.h"

#include <cstring>

#include "platform/Sockets.h"

namespace Network {

namespace {
#ifdef MSG_NOSIGNAL
// A peer that closed a stream must give an error, not a signal that ends the host process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
}  // namespace

bool LastErrorWouldBlock() { return Platform::ErrorWouldBlock(Platform::LastSocketError()); }

std::string ClosedText(int lostError) {
  switch (lostError) {
    case 0: return "socket closed";
    case SocketData::kPeerClosed: return "connection closed by the peer";
    case SocketData::kRingOverrun: return "configuration packets were overwritten before they could be sent";
    default: return SocketErrorText(lostError);
  }
}

SocketData::SocketData() { peer.sin_family = AF_INET; }

SocketData::~SocketData() { SocketData::Close(); }

int64_t SocketData::SendTo(const void* data, size_t length, int flags) {
  if (fd < 0) {
    Platform::SetLastSocketError(Platform::kErrorNotSocket);
    return -1;
  }
  const auto* bytes = static_cast<const char*>(data);
  const auto n = static_cast<Platform::IoLength>(length);
  if (IsUDP()) {
    return ::sendto(Platform::ToSocket(fd), bytes, n, flags | kSendFlags, reinterpret_cast<const sockaddr*>(&peer),
                    sizeof peer);
  }
  return ::send(Platform::ToSocket(fd), bytes, n, flags | kSendFlags);
}

int64_t SocketData::RecvFrom(void* buffer, size_t length, int flags) { return RecvOne(buffer, length, flags, nullptr); }

int64_t SocketData::RecvOne(void* buffer, size_t length, int flags, uint32_t* source) {
  if (source != nullptr) *source = 0;
  if (fd < 0) {
    Platform::SetLastSocketError(Platform::kErrorNotSocket);
    return -1;
  }
  sockaddr_in from{};
#ifdef _WIN32
  int fromLength = sizeof from;
  const int n = ::recvfrom(Platform::ToSocket(fd), static_cast<char*>(buffer), static_cast<int>(length), flags,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
  // Winsock fills the sender in for a datagram cut to the buffer too (WSAEMSGSIZE).
  if (source != nullptr && fromLength >= static_cast<int>(sizeof from) && from.sin_family == AF_INET)
    *source = from.sin_addr.s_addr;
  return n;
#else
  iovec iov{buffer, length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
#ifdef SO_RXQ_OVFL
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
#endif
  const ssize_t n = ::recvmsg(fd, &msg, flags);
#ifdef SO_RXQ_OVFL
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        std::memcpy(&kernelDrops_, CMSG_DATA(c), sizeof kernelDrops_);
      }
    }
  }
#endif
  if (source != nullptr && n >= 0 && msg.msg_namelen >= sizeof from && from.sin_family == AF_INET)
    *source = from.sin_addr.s_addr;
  return n;
#endif
}

int SocketData::RecvMany(uint8_t* slots, size_t slotBytes, Datagram* out, unsigned count) {
  if (fd < 0) {
    Platform::SetLastSocketError(Platform::kErrorNotSocket);
    return -1;
  }
  if (count == 0) return 0;
#if defined(__linux__)
  constexpr unsigned kMax = 64;
  count = count > kMax ? kMax : count;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
#ifdef SO_RXQ_OVFL
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint32_t))];
  };
  Control control[kMax];
#endif
  sockaddr_in names[kMax];
  for (unsigned i = 0; i < count; ++i) {
    iov[i] = iovec{slots + i * slotBytes, slotBytes};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    names[i] = sockaddr_in{};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
#ifdef SO_RXQ_OVFL
    msgs[i].msg_hdr.msg_control = control[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
#endif
  }
  const int n = ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    out[i].length = msgs[i].msg_len;
    out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    out[i].source = msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && names[i].sin_family == AF_INET
                        ? names[i].sin_addr.s_addr
                        : 0;
#ifdef SO_RXQ_OVFL
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        std::memcpy(&kernelDrops_, CMSG_DATA(c), sizeof kernelDrops_);
      }
    }
#endif
  }
  return n;
#else
  // No call that takes several datagrams: read them one by one until the socket has no more
  // or the slots are full. A datagram cut to its slot counts as truncated where the platform
  // says so (Winsock: an error with the head read); an error after the first datagram waits
  // for the next call, so that the datagrams already read are not lost.
  // The sender comes with each datagram (recvfrom), as recvmmsg gives it on Linux.
  unsigned got = 0;
  while (got < count) {
    uint32_t source = 0;
    const int64_t n = RecvOne(slots + got * slotBytes, slotBytes, 0, &source);
    out[got].source = source;
    if (n < 0) {
      const int error = Platform::LastSocketError();
      if (Platform::ErrorTruncated(error)) {
        out[got].length = slotBytes;
        out[got++].truncated = true;
        continue;
      }
      if (got > 0) break;
      Platform::SetLastSocketError(error);
      return -1;
    }
    out[got].length = static_cast<size_t>(n);
    out[got++].truncated = false;
  }
  return static_cast<int>(got);
#endif
}

bool SocketData::IsUDP() {
  if (streamKind < 0 && fd >= 0) {
    int type = 0;
    if (Platform::GetSockOptInt(fd, SOL_SOCKET, SO_TYPE, &type) == 0) streamKind = type == SOCK_STREAM ? 0 : 1;
  }
  return streamKind == 1;
}

void SocketData::Close() {
  if (fd >= 0) Platform::CloseSocket(fd);
  fd = -1;
}

}  // namespace Network
