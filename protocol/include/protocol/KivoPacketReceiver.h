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

  // Whether the link may let datagrams gather in its socket for a moment (about a
  // millisecond) before it reads them, to read many per wake-up: true only while nothing
  // waits for what this receiver files next. A receiver that cannot tell says no.
  virtual bool MayGather() const { return false; }
  // The link's thread hands over how to end such a gathering at once; the receiver calls it
  // (from any thread, never blocking) whenever MayGather stops being true. An empty function
  // takes it back: once that call returns, the one before is neither running nor called again.
  virtual void SetGatherBreaker(std::function<void()> /*breaker*/) {}
};

}  // namespace kivo
