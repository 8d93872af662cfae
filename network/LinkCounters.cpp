/*
 * Reads the atomic link counters into a plain LinkCounters, pairs each with a display label, and
 * zeroes them all.
 */
#include "network/LinkCounters.h"

namespace Network {

LinkCounters LinkCounterState::Read() const {
  // Relaxed loads: each counter is read on its own, so increments during Read may appear in some
  // fields and not others.
  const auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const LinkCounterState& s = *this;
  LinkCounters c;
  c.packetsReceived = get(s.packetsReceived);
  c.datagramsReceived = get(s.datagramsReceived);
  c.outOfStepDiscards = get(s.outOfStepDiscards);
  c.oversizeDrops = get(s.oversizeDrops);
  c.kernelDrops = get(s.kernelDrops);
  c.ringOverruns = get(s.ringOverruns);
  c.ringDiscards = get(s.ringDiscards);
  return c;
}

// The labels follow the field order of Read; the array's seven entries match the seven counters.
std::array<LinkCounter, 7> LinkCounterList(const LinkCounters& c) {
  return {{{"packets received", c.packetsReceived},
           {"datagrams received", c.datagramsReceived},
           {"out-of-step discards", c.outOfStepDiscards},
           {"oversize datagram drops", c.oversizeDrops},
           {"kernel drops", c.kernelDrops},
           {"send ring overruns", c.ringOverruns},
           {"send ring discards", c.ringDiscards}}};
}

void LinkCounterState::Reset() {
  LinkCounterState& s = *this;
  for (auto* a : {&s.packetsReceived, &s.datagramsReceived, &s.outOfStepDiscards, &s.oversizeDrops, &s.kernelDrops,
                  &s.ringOverruns, &s.ringDiscards}) {
    // An increment racing with Reset may land before or after the zeroing.
    a->store(0, std::memory_order_relaxed);
  }
}

}  // namespace Network
