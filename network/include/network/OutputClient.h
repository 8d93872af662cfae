#pragma once
// A socket that drains one packet ring: each send carries as many whole published packets as
// fit in maxWrite, so a datagram or stream write always ends on a packet boundary.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/CircularKivoBuffer.h"
#include "network/SocketData.h"

namespace Network {

class OutputClient : public SocketData {
 public:
  // ring may be null (a client that only receives).
  OutputClient(CircularKivoBuffer* ring, uint64_t maxWrite);
  ~OutputClient() override;

  // Up to kMaxSendsPerCall sends. -1 when the socket is closed (a failure closed it, now or
  // before); otherwise the bytes sent by this call. count, when given, receives the same
  // value. A failed send is noted in errorLog. On a datagram socket a failure that
  // ClassifySocketError calls transient gives up that datagram and goes on with the next; any
  // other failure but "would block" closes the socket, with the error in lostError.
  int64_t Send(int64_t* count = nullptr);

  // Starts sending at an absolute ring position (a new connection starts at what is published).
  void StartAt(uint64_t position) {
    sentPosition = position;
    pendingLength = 0;
  }

  // Producers that get within this many bytes of overwriting unsent bytes count as an overrun
  // (1 MiB for the 16 MiB configuration ring).
  uint64_t Guard() const { return ring ? ring->Capacity() / 16 : 0; }

  // True when the last Send ended because the socket could take nothing more now (its
  // buffer is full): the sender then waits for the socket to become writable, not for packets.
  bool Blocked() const { return blocked_; }

  static constexpr int kMaxSendsPerCall = 20;
  static constexpr int kMaxOverruns = 4;  // the next one closes the socket (lostError kRingOverrun)

  CircularKivoBuffer* ring;
  const uint64_t maxWrite;
  uint64_t sentPosition = 0;
  int overrunCount = 0;
  std::unique_ptr<uint8_t[]> pending;
  uint64_t pendingLength = 0;

 private:
  enum class Step { Continue, Stop, Failed };
  Step SendPending(int64_t& progress);
  Step SendFromRing(int64_t& progress);
  // One send of `length` bytes; on a datagram socket a second one when the first only
  // reported an earlier datagram's fate.
  int64_t Transmit(const uint8_t* data, uint64_t length);
  // What follows a send of `length` bytes that answered `result`.
  Step AfterSend(int64_t result, uint64_t length);
  Step AfterFailedSend(uint64_t length);
  void NoteSendFailure(int error);
  Step DropUnsent(uint64_t committed, bool overrun);
  // True when producers have overwritten, or are about to overwrite, unsent bytes.
  bool Lapped() const;

  bool blocked_ = false;
};

}  // namespace Network
