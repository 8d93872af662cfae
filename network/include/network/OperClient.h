#pragma once
// One connection to a Lorvel operator application (TCP port 2047 of its address). It has a
// packet ring of its own, "lorvel" (16 MiB): a packet for the operator is built there and sent
// at once on the caller's thread, so operator packets leave immediately and in order. What
// the operator sends is received and filed by the TCP link's network thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "network/CircularKivoBuffer.h"
#include "network/IOClient.h"

namespace Network {

namespace detail {
// Holds an operator's ring so that it exists before the client that drains it.
struct OperRing {
  OperRing();
  std::unique_ptr<CircularKivoBuffer> ownRing;
};
}  // namespace detail

class OperClient : private detail::OperRing, public IOClient {
 public:
  static constexpr uint64_t kRingBytes = uint64_t{1} << 24;  // 16 MiB
  static constexpr uint64_t kMaxWrite = 1024;
  static constexpr uint64_t kInputBytes = 1024;
  static constexpr uint16_t kPort = 2047;

  // A client with no socket yet; sending starts at its ring's published position.
  OperClient();
  ~OperClient() override;

  // Builds one packet of `bytes` bytes (zeroed, then filled by build) in the ring, publishes
  // it and sends at once. False when no room could be had or the connection failed.
  template <class Build>
  bool SendPacket(size_t bytes, Build build);
  // Sends what is published and not yet sent (a full socket may have left some). The bytes
  // sent, or -1 when the connection failed and was closed.
  int64_t Send();

  // The packets an operator understands (time, byte 8 = propertyProcessor, bytes 10-11):
  bool RequestAll();                                // 0, 255, 0: everything it has
  bool RequestTrialDesc();                          // 0, 150, 0x7FFF: its recording trial descriptor
  // 1, 150, 0x7FFF with the 874 bytes of a KivoRecordingTrialDescriptor (size 222), or with no
  // payload (size 3) when descriptor is null.
  bool SendTrialDesc(const uint8_t* descriptor);

  // The connection is open (it closes when the operator ends it or a send fails).
  bool Open() const;

  // ---- The network thread's side
  // Receives what the socket holds when it is readable (zero time-out); false otherwise.
  bool Recv();
  // The socket's descriptor for the network thread's wait, read under the client's lock.
  int WaitFd() const;
  // The lock that serialises sends (callers' threads) with receives and closing (network
  // thread), so the descriptor is never closed under a send.
  std::mutex& SocketLock() const { return socketLock_; }

  CircularKivoBuffer& Ring() { return *ownRing; }

 private:
  mutable std::mutex socketLock_;
};

template <class Build>
bool OperClient::SendPacket(size_t bytes, Build build) {
  std::lock_guard<std::mutex> guard(socketLock_);
  {
    CircularKivoBuffer::Operation op(*ownRing);
    uint8_t* packet = op.Reserve(bytes);
    if (packet == nullptr) return false;
    std::fill(packet, packet + bytes, uint8_t{0});
    build(packet);
    op.Publish();
  }
  return OutputClient::Send() >= 0;
}

}  // namespace Network
