#pragma once
// What a link hands received packets to. The link knows its receiver only through this
// interface (in the system it is the cache), so the link does not depend on the receiver.
#include <cstddef>
#include <functional>

#include "protocol/KivoPacket.h"

namespace kivo {

class KivoPacketReceiver {
 public:
  virtual ~KivoPacketReceiver() = default;
  // Files one packet. The packet is a view into the link's receive buffer: copy what is kept.
  virtual void ProcKivoPacket(const KivoPacket* packet) = 0;
  // Files packets received together, in order. A receiver may take its lock once for the
  // batch; to every reader that is the same as taking it per packet.
  virtual void ProcKivoPackets(const KivoPacket* packets, size_t count) {
    for (size_t i = 0; i < count; ++i) ProcKivoPacket(&packets[i]);
  }
  // Files packets that one operator sent, known by where they came from (its own connection,
  // or datagrams from an address that is its alone): `sender` is that operator's id. Every
  // operator answers from the same trial-descriptor processor, so the packet alone does not
  // say whose answer it is. A receiver that keeps no answers per operator files them as any.
  virtual void ProcOperatorPackets(const KivoPacket* packets, size_t count, unsigned sender) {
    (void)sender;
    ProcKivoPackets(packets, count);
  }

};

}  // namespace kivo
