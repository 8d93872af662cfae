#pragma once
// Packs packets back to back into datagrams of at most `maxDatagram` bytes, each ending on a
// packet boundary, and sends them to one destination in batches (sendmmsg where available).
#include "platform/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::sim {

class DatagramBatcher {
 public:
  DatagramBatcher(int fd, const sockaddr_in& destination, size_t maxDatagram, size_t batch = 64);

  // Room for one packet in the current datagram (a new one when it does not fit).
  uint8_t* Reserve(size_t len);
  void Commit() { used_.back() += pending_; }
  // Sends every completed and the current datagram.
  void Flush();

  uint64_t DatagramsSent() const { return datagrams_; }
  uint64_t SendErrors() const { return errors_; }
  uint64_t BytesSent() const { return bytes_; }

 private:
  void Close();

  int fd_;
  sockaddr_in destination_;
  size_t max_;
  size_t batch_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<size_t> used_;  // bytes used in each open datagram (last one is current)
  size_t pending_ = 0;
  uint64_t datagrams_ = 0, errors_ = 0, bytes_ = 0;
};

}  // namespace kivo::sim
