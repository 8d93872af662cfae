#pragma once
// A socket descriptor with its IPv4 peer: the destination of SendTo and Connect, the local
// address of Bind. The base of every socket client of the links.
#include "platform/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/LinkCounters.h"
#include "network/LinkErrors.h"

namespace Network {

class SocketData {
 public:
  SocketData();
  virtual ~SocketData();
  SocketData(const SocketData&) = delete;
  SocketData& operator=(const SocketData&) = delete;

  // Sends to the peer (a stream socket sends on its connection). Bytes sent, or negative.
  virtual int64_t SendTo(const void* data, size_t length, int flags);
  // Receives one datagram or the next stream bytes. Bytes, 0, or negative.
  virtual int64_t RecvFrom(void* buffer, size_t length, int flags);
  // One datagram of a RecvMany: its length and whether it was longer than its slot.
  struct Datagram {
    size_t length = 0;
    bool truncated = false;
    uint32_t source = 0;  // the sender's IPv4 address (network order); 0 where not known
  };
  // Receives up to count datagrams at once into consecutive slots of slotBytes bytes each
  // (one system call where the platform offers one). The number received (at least 1), or
  // negative with the error, as RecvFrom.
  virtual int RecvMany(uint8_t* slots, size_t slotBytes, Datagram* out, unsigned count);
  // True when the socket is not a stream socket; asked once and remembered.
  virtual bool IsUDP();
  // Closes an open socket; fd becomes -1.
  virtual void Close();

  bool IsOpen() const { return fd >= 0; }
  // Datagrams the kernel dropped on this socket for want of buffer space, as reported with
  // the received datagrams (only where the platform reports it and the option is on).
  uint32_t KernelDrops() const { return kernelDrops_; }

  int fd = -1;
  sockaddr_in peer{};
  int streamKind = -1;  // -1 not known yet, 1 not a stream socket, 0 stream socket
  // Why the client closed its socket on its own, for the link to report: kPeerClosed (the
  // peer ended the stream), kRingOverrun (producers kept overwriting unsent packets), the
  // socket error of a failed receive or send, or 0 (it did not).
  static constexpr int kPeerClosed = -1;
  static constexpr int kRingOverrun = -2;
  int lostError = 0;
  // Where failed sends and receives are noted (the link's record); null: nowhere. Set
  // before the link's thread runs.
  LinkErrors* errorLog = nullptr;
  // Where packets, datagrams and losses are counted (the link's counters); null: nowhere.
  // Set before the link's thread runs.
  LinkCounterState* counters = nullptr;

 private:
  // RecvFrom, also answering the sender's IPv4 address (network order) in *source when not
  // null (0 where the platform does not say).
  int64_t RecvOne(void* buffer, size_t length, int flags, uint32_t* source);
  uint32_t kernelDrops_ = 0;
};

// True when the last failed socket call would have blocked (nothing to read, no room to send).
bool LastErrorWouldBlock();

// A client's lostError in a few words ("No route to host", "configuration packets were
// overwritten before they could be sent").
std::string ClosedText(int lostError);

}  // namespace Network
