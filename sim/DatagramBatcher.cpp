/*
 * Packs outgoing packets into datagrams of at most max_ bytes, clamped to 1020..65000, and sends
 * up to batch_ of them together. Reserve hands out room in the current datagram and moves on to a
 * new one when a packet does not fit. Filling batch_ datagrams makes the next move flush them all.
 * Flush resets the batcher to one empty datagram even when sends fail.
 */
#include "sim/DatagramBatcher.h"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <sys/uio.h>
#endif

namespace kivo::sim {

DatagramBatcher::DatagramBatcher(int fd, const sockaddr_in& destination, size_t maxDatagram, size_t batch)
    : fd_(fd), destination_(destination), max_(std::clamp<size_t>(maxDatagram, 1020, 65000)), batch_(batch) {
  buffers_.assign(batch_, std::vector<uint8_t>(max_));
  // used_ holds one byte count per datagram in use; the last entry is the datagram being filled.
  used_.push_back(0);
}

uint8_t* DatagramBatcher::Reserve(size_t len) {
  // For example, with max 1020, 900 bytes used and len 200, the datagram closes and the packet
  // starts the next one.
  if (used_.back() + len > max_) Close();
  pending_ = len;
  return buffers_[used_.size() - 1].data() + used_.back();
}

void DatagramBatcher::Close() {
  // An empty datagram is never closed, so none is ever sent empty.
  if (used_.back() == 0) return;
  if (used_.size() == batch_) {
    Flush();
    return;
  }
  used_.push_back(0);
}

#ifdef _WIN32
// Winsock has no sendmmsg: one sendto per datagram, with the same short waits for room.
void DatagramBatcher::Flush() {
  size_t count = used_.size();
  if (used_.back() == 0) --count;
  int waits = 0;
  for (size_t k = 0; k < count && fd_ >= 0;) {
    const int n = ::sendto(Platform::ToSocket(fd_), reinterpret_cast<const char*>(buffers_[k].data()),
                           static_cast<int>(used_[k]), 0, reinterpret_cast<const sockaddr*>(&destination_),
                           sizeof destination_);
    if (n >= 0) {
      bytes_ += used_[k];
      ++datagrams_;
      ++k;
      continue;
    }
    const int error = Platform::LastSocketError();
    if ((error == WSAEWOULDBLOCK || error == WSAENOBUFS) && waits++ < 4) {
      Platform::PollFd p{Platform::ToSocket(fd_), POLLOUT, 0};
      Platform::Poll(&p, 1, 1);
      continue;
    }
    ++errors_;  // unreachable destinations and full buffers lose the datagram, as UDP does
    ++k;
  }
  used_.assign(1, 0);
  pending_ = 0;
}
#else
void DatagramBatcher::Flush() {
  size_t count = used_.size();
  if (used_.back() == 0) --count;
  std::vector<mmsghdr> msgs(count);
  std::vector<iovec> iov(count);
  for (size_t k = 0; k < count; ++k) {
    iov[k] = {buffers_[k].data(), used_[k]};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_name = &destination_;
    msgs[k].msg_hdr.msg_namelen = sizeof destination_;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  // A flush gets up to four 1 ms waits for send room, shared by all of its datagrams. Once they
  // are used up, each failed call counts an error and skips one datagram.
  int waits = 0;
  while (done < count && fd_ >= 0) {
    const int n = sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n > 0) {
      for (size_t k = done; k < done + static_cast<size_t>(n); ++k) bytes_ += used_[k];
      done += static_cast<size_t>(n);
      datagrams_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && waits++ < 4) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1);
      continue;
    }
    // An interrupted call is retried without using up one of the waits.
    if (n < 0 && errno == EINTR) continue;
    // Unreachable destinations and full buffers lose the datagram, as UDP does.
    ++errors_;
    ++done;
  }
  used_.assign(1, 0);
  pending_ = 0;
}

#endif

}  // namespace kivo::sim
