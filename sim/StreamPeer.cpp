/*
 * Non-blocking TCP endpoints for the simulator: ListenTcp opens a listening socket, AcceptTcp
 * turns each waiting client into a non-blocking, low-latency socket, and StreamPeer owns one such
 * descriptor. Receive gathers incoming bytes in in_ and hands each whole frame that FrontFrame
 * recognises to a callback. Queue only appends outgoing packets to out_, so a caller must also
 * call Flush, which writes from offset sent_ until the socket would block. A hard read or write
 * error, or an orderly close by the peer, closes the peer and sets fd_ to -1; after that no call
 * reads or sends anything.
 */
#include "sim/StreamPeer.h"

#include <cstring>

#include "SocketCalls.h"
#include "platform/Sockets.h"

#include "protocol/Framing.h"

namespace kivo::sim {

int ListenTcp(const std::string& address, uint16_t port, std::string* error) {
  const int fd = OpenSocket(SOCK_STREAM);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + SocketErrorText();
    return -1;
  }
  // Lets the port be bound again while earlier connections on it are still closing; the result is
  // not checked.
  Platform::SetSockOptInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // An empty address listens on every interface; any other must be dotted IPv4 text, because
  // inet_pton with AF_INET accepts no host names.
  if (address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    if (error) *error = "invalid address " + address;
    Platform::CloseSocket(fd);
    return -1;
  }
  // Up to 16 connections may wait to be accepted. The error text uses the address as given, so an
  // empty one shows as ":port".
  if (::bind(Platform::ToSocket(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Platform::ToSocket(fd), 16) != 0) {
    if (error) *error = "listen on " + address + ":" + std::to_string(port) + ": " + SocketErrorText();
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

int AcceptTcp(int listenFd) {
#ifdef _WIN32
  // Winsock's accept gives a blocking socket, so it is made non-blocking here; if that fails the
  // new socket is closed and -1 returned, as for a failed accept.
  const int fd = Platform::ToFd(::accept(Platform::ToSocket(listenFd), nullptr, nullptr));
  if (fd >= 0 && Platform::SetNonblocking(fd) != 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
#else
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
  if (fd < 0) return -1;
  // TCP_NODELAY sends small packets without waiting to combine them. The 4 << 20 = 4 MiB send
  // buffer absorbs bursts before Flush sees would-block. Neither result is checked.
  Platform::SetSockOptInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  Platform::SetSockOptInt(fd, SOL_SOCKET, SO_SNDBUF, 4 << 20);
  return fd;
}

StreamPeer::StreamPeer(int fd) : fd_(fd) {}

StreamPeer::~StreamPeer() { Close(); }

void StreamPeer::Close() {
  if (fd_ >= 0) Platform::CloseSocket(fd_);
  fd_ = -1;
}

// Flushing first sends every packet queued so far whole, so the reader's framing breaks only at
// the partial header that follows.
void StreamPeer::ResetMidPacket() {
  Flush();
  if (fd_ < 0) return;
  // A header that announces 16 bytes, cut after six of them.
  const uint8_t partial[6] = {4, 1, 1, 1, 0, 0};
  SendNow(fd_, partial, sizeof partial);
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;  // close sends a reset instead of the orderly end
  ::setsockopt(Platform::ToSocket(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  Close();
}

// At most 16 reads of 8 KiB (128 KiB) per call, so one busy client cannot hold up the caller. A
// zero-byte read means the peer closed; would-block simply ends the call.
void StreamPeer::Receive(const std::function<void(const uint8_t*, size_t)>& onPacket) {
  uint8_t chunk[8192];
  for (int reads = 0; fd_ >= 0 && reads < 16; ++reads) {
    const int64_t n = RecvNow(fd_, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && !Platform::ErrorWouldBlock(Platform::LastSocketError()))) {
      Close();
      break;
    }
    if (n < 0) break;
    in_.insert(in_.end(), chunk, chunk + n);
    size_t off = 0;
    for (;;) {
      // The callback gets a pointer into in_, valid only during the call. OutOfStep discards
      // everything buffered, and any other non-packet kind (such as an incomplete frame) leaves
      // the rest for a later read.
      const kivo::Frame f = kivo::FrontFrame(in_.data() + off, in_.size() - off);
      if (f.kind == kivo::Frame::Kind::OutOfStep) {
        off = in_.size();
        break;
      }
      if (f.kind != kivo::Frame::Kind::Packet) break;
      onPacket(in_.data() + off, f.length);
      off += f.length;
    }
    // Consumed bytes are erased once per read rather than once per frame.
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(off));
  }
}

void StreamPeer::Queue(const uint8_t* packet, size_t len) {
  if (fd_ < 0) return;
  // Only unsent bytes count toward kMaxQueued. A packet that would exceed it is dropped whole and
  // counted, so a slow client loses packets rather than getting partial ones.
  if (out_.size() - sent_ + len > kMaxQueued) {
    ++dropped_;
    return;
  }
  // When everything queued has gone out, the buffer is reused from its start.
  if (sent_ > 0 && sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  out_.insert(out_.end(), packet, packet + len);
}

void StreamPeer::Flush() {
  while (fd_ >= 0 && sent_ < out_.size()) {
    const int64_t n = SendNow(fd_, out_.data() + sent_, out_.size() - sent_);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    // A zero return is handled like a hard error and closes the peer.
    const int error = n < 0 ? Platform::LastSocketError() : 0;
#ifdef _WIN32
    if (n < 0 && error == WSAEWOULDBLOCK) break;
    if (n < 0 && error == WSAEINTR) continue;
#else
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;
    if (n < 0 && error == EINTR) continue;
#endif
    Close();
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  } else if (sent_ > (1u << 20)) {
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(sent_));
    sent_ = 0;
  }
}

}  // namespace kivo::sim
