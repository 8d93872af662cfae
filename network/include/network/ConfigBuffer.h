#pragma once
// The configuration ring: every configuration packet bound for the instrument (UDP link) or
// the packet server (TCP link) is built in place here and sent by the network thread.
#include <cstddef>
#include <cstdint>

#include "network/CircularKivoBuffer.h"

namespace Network {

constexpr uint64_t kConfigBufferBytes = uint64_t{1} << 24;  // 16 MiB

// Named "configBuffer"; created when the library is loaded, freed when it is unloaded.
extern CircularKivoBuffer gConfigBuffer;

// One producer operation on gConfigBuffer (see CircularKivoBuffer::Operation): packets
// reserved inside it and not published when it ends are withdrawn.
class ConfigPacketOperation : public CircularKivoBuffer::Operation {
 public:
  ConfigPacketOperation() : CircularKivoBuffer::Operation(gConfigBuffer) {}
  // Room for one packet of `bytes` bytes, rounded up to whole words.
  uint8_t* NewConfigPacket(size_t bytes) { return ok() ? gConfigBuffer.Reserve(bytes) : nullptr; }
  void SendConfigPacket() {
    if (ok()) gConfigBuffer.Publish();
  }
};

namespace OperNetwork {

// Room for one packet of `bytes` bytes (rounded up to whole words) in gConfigBuffer, or null
// (0 or more than 1020 bytes, or another producer did not finish in time). A thread's first
// reservation makes other producers wait until it publishes or withdraws.
uint8_t* NewConfigPacket(size_t bytes);
// Publishes every packet this thread reserved in gConfigBuffer; the argument is not used.
void SendConfigPacket(const void* packet = nullptr);
// Withdraws every packet this thread reserved and did not publish.
void WithdrawConfigPackets();

}  // namespace OperNetwork

using OperNetwork::NewConfigPacket;
using OperNetwork::SendConfigPacket;
using OperNetwork::WithdrawConfigPackets;

}  // namespace Network
