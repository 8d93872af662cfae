#pragma once
// A socket client that also receives: bytes are appended to an input buffer and cut into
// packets by the framing rule (each packet's first byte gives its length in words). Every
// access to the input buffer takes the client's lock; the packet views it hands out point into
// that buffer, so only the thread that also removes packets (the link's thread) may read them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "network/OutputClient.h"
#include "protocol/KivoPacket.h"

namespace Network {

class IOClient : public OutputClient {
 public:
  IOClient(CircularKivoBuffer* ring, uint64_t maxWrite, uint64_t inputCapacity);
  ~IOClient() override;

  // Receives once when more than minFree bytes of input are free. Returns the bytes held
  // after the call; 0 when no read was attempted or a stream connection closed; -1 after a
  // fatal receive error (the socket is then closed, with the error in lostError) and on a
  // closed socket. A failed receive is noted in errorLog; on a datagram socket one that
  // ClassifySocketError does not call fatal leaves the socket open and reads as "nothing
  // new" (the bytes held are returned). A datagram larger than the free space is
  // dropped whole and counted, never cut. A datagram socket is read kRecvBatch datagrams at
  // a time; each call appends the next of them, so the framing sees one datagram per call.
  int64_t RecvFromNetwork(uint64_t minFree);
  // Datagrams read from the socket and not yet appended: more work that no wait would show.
  bool HasQueuedDatagrams() const { return queueNext_ < queueCount_; }
  // Datagrams read from the socket so far (the receiving thread's count).
  uint64_t DatagramsRead() const { return datagramsRead_; }

  // The whole packet at the front of input, or an invalid view (Valid() false). A front packet
  // whose size is below the header puts the buffer out of step: its bytes are discarded.
  kivo::KivoPacket HasPacket();
  // Removes the front packet; false, changing nothing, when packet is not the front one.
  bool DeletePacket(const kivo::KivoPacket& packet);

  // Views of the whole packets at the front, oldest first, at most max of them; their total
  // length goes to bytes. The views stay valid until RemoveFront.
  size_t FrontPackets(kivo::KivoPacket* out, size_t max, uint64_t& bytes);
  // Removes bytes from the front (the total of packets taken with FrontPackets).
  void RemoveFront(uint64_t bytes);

  uint64_t Used() const {
    std::lock_guard<std::mutex> guard(lock);
    return used;
  }
  uint64_t InputCapacity() const { return inputCapacity; }
  const uint8_t* Input() const { return input.get(); }

  // Datagrams only: called with each datagram (bytes, length, sender as SocketData::Datagram
  // gives it) before it is appended; it answers kDropDatagram to drop it, else the id of the
  // operator that sent it (kAnySender: none known), which HeldSender reports for its packets.
  // Set before the link's thread runs.
  static constexpr int kDropDatagram = -1;
  static constexpr int kAnySender = 0;
  using DatagramFilter = std::function<int(const uint8_t*, size_t, uint32_t)>;
  void SetDatagramFilter(DatagramFilter filter) { filter_ = std::move(filter); }
  // The operator that sent every packet held (the filter's answer for the datagrams
  // appended since the input was last empty, when they all agree); kAnySender otherwise.
  unsigned HeldSender() const {
    std::lock_guard<std::mutex> guard(lock);
    return heldSender_;
  }

  // Datagrams read with one system call. Each lands in a slot of the input's size, so one
  // the kernel has to cut was larger than the input and would be dropped whole anyway.
  static constexpr unsigned kRecvBatch = 16;

 private:
  // Both run with the lock held.
  bool DiscardIfOutOfStepLocked();
  void RemoveFrontLocked(uint64_t bytes);
  int64_t AppendNextDatagram(uint64_t freeBytes);
  // What follows a failed read: the bytes held, or -1 when the failure closed the socket.
  int64_t AfterFailedReceive();
  void CountKernelDrops();

  std::unique_ptr<uint8_t[]> input;
  const uint64_t inputCapacity;
  uint64_t used = 0;
  unsigned heldSender_ = kAnySender;
  std::unique_ptr<uint8_t[]> scratch;  // kRecvBatch slots of inputCapacity bytes
  mutable std::mutex lock;
  SocketData::Datagram queue_[kRecvBatch];
  unsigned queueCount_ = 0;
  unsigned queueNext_ = 0;
  uint64_t datagramsRead_ = 0;
  uint32_t reportedKernelDrops_ = 0;
  DatagramFilter filter_;
};

}  // namespace Network
