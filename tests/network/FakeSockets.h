#pragma once
// Clients whose socket calls are scripted in memory, so the ring, sender and receiver logic
// can be tested without opening a socket.
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "network/IOClient.h"
#include "platform/Sockets.h"

namespace Network {
namespace test {

// The system's code for an errno: itself, or on Windows the Winsock error that stands for it
// (Winsock reports an ICMP port unreachable on UDP as a connection reset).
inline int SystemError(int error) {
#ifdef _WIN32
  if (error == EAGAIN || error == EWOULDBLOCK) return WSAEWOULDBLOCK;  // two codes in the C runtime
  switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENETUNREACH: return WSAENETUNREACH;
    case EACCES: case EPERM: return WSAEACCES;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EBADF: return WSAENOTSOCK;
    case EINVAL: return WSAEINVAL;
    default: return WSAECONNRESET;
  }
#else
  return error;
#endif
}

// Sets the error the links read after a failed socket call.
inline void SetSocketError(int error) { Platform::SetLastSocketError(SystemError(error)); }

// One scripted socket result: >0 bytes accepted/delivered, 0, or -1 with errno.
struct Result {
  int64_t value;
  int error = 0;
};

class FakeClient : public IOClient {
 public:
  FakeClient(CircularKivoBuffer* ring, uint64_t maxWrite, uint64_t inputCapacity, bool udp)
      : IOClient(ring, maxWrite, inputCapacity) {
    fd = 1000;  // looks open; never passed to the system
    streamKind = udp ? 1 : 0;
  }
  ~FakeClient() override { fd = -1; }

  // Every send is recorded; without a scripted result a send takes everything.
  int64_t SendTo(const void* data, size_t length, int) override {
    Result r{static_cast<int64_t>(length)};
    if (!sendResults.empty()) {
      r = sendResults.front();
      sendResults.pop_front();
    }
    if (r.value > 0) {
      const auto* p = static_cast<const uint8_t*>(data);
      sends.emplace_back(p, p + std::min<int64_t>(r.value, static_cast<int64_t>(length)));
    }
    SetSocketError(r.error);
    return r.value;
  }
  // Delivers the scripted datagrams/stream pieces; nothing scripted reads as would-block.
  int64_t RecvFrom(void* buffer, size_t length, int) override {
    if (incoming.empty()) {
      SetSocketError(EAGAIN);
      return -1;
    }
    std::vector<uint8_t> next = std::move(incoming.front());
    incoming.pop_front();
    if (next.empty() && emptyError != 0) {
      SetSocketError(emptyError);
      return -1;
    }
    const size_t n = std::min(length, next.size());
    if (n > 0) std::memcpy(buffer, next.data(), n);
    return static_cast<int64_t>(n);
  }
  // Datagrams come one per call, each cut to its slot and marked when it did not fit.
  int RecvMany(uint8_t* slots, size_t slotBytes, Datagram* out, unsigned count) override {
    if (count == 0) return 0;
    const size_t whole = incoming.empty() ? 0 : incoming.front().size();
    const int64_t n = RecvFrom(slots, slotBytes, 0);
    if (n < 0) return -1;
    out[0].length = static_cast<size_t>(n);
    out[0].truncated = whole > slotBytes;
    return 1;
  }
  bool IsUDP() override { return streamKind == 1; }
  void Close() override { fd = -1; }

  std::deque<Result> sendResults;
  std::vector<std::vector<uint8_t>> sends;
  std::deque<std::vector<uint8_t>> incoming;
  int emptyError = 0;  // an empty entry of incoming fails with this errno; 0: an empty datagram
};

// A packet of `bytes` bytes (a whole number of words) whose payload bytes all hold `fill`.
inline std::vector<uint8_t> Packet(size_t bytes, uint8_t fill) {
  std::vector<uint8_t> p(bytes, fill);
  p[0] = static_cast<uint8_t>(bytes / 4);
  return p;
}

// Reserves, fills and publishes one packet in ring.
inline void Produce(CircularKivoBuffer& ring, size_t bytes, uint8_t fill) {
  CircularKivoBuffer::Operation op(ring);
  uint8_t* room = op.Reserve(bytes);
  ASSERT_NE(room, nullptr);
  const auto p = Packet(bytes, fill);
  std::memcpy(room, p.data(), bytes);
  op.Publish();
}

}  // namespace test
}  // namespace Network
