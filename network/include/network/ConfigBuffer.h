#pragma once
// The configuration ring: every configuration packet bound for the instrument (UDP link) or
// the packet server (TCP link) is built in place here and sent by the network thread. Each
// session owns one (kivo::Session::Ring()); its client builds into it and its link sends from it.
#include <cstddef>
#include <cstdint>

#include "network/CircularKivoBuffer.h"

namespace Network {

constexpr uint64_t kConfigBufferBytes = uint64_t{1} << 24;  // 16 MiB

// A configuration ring ("configBuffer", 16 MiB).
class ConfigRing : public CircularKivoBuffer {
 public:
  ConfigRing() : CircularKivoBuffer(kConfigBufferBytes, "configBuffer") {}
};

// The one way to produce configuration packets: an operation on a configuration ring (see
// CircularKivoBuffer::Operation). Packets reserved inside it and not published when it ends
// are withdrawn, and other producers of that ring wait for it to end.
//   ConfigPacketOperation op(ring);
//   uint8_t* packet = op.NewConfigPacket(bytes);  // null when !op.ok() or bytes is 0 or > 1020
//   ... build the packet in place ...
//   op.SendConfigPacket();                        // publishes every packet reserved so far
class ConfigPacketOperation : public CircularKivoBuffer::Operation {
 public:
  explicit ConfigPacketOperation(CircularKivoBuffer& ring) : CircularKivoBuffer::Operation(ring) {}
  // Room for one packet of `bytes` bytes, rounded up to whole words.
  uint8_t* NewConfigPacket(size_t bytes) { return Reserve(bytes); }
  void SendConfigPacket() { Publish(); }
};

}  // namespace Network
