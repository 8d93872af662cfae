#pragma once
// A link's counters, for diagnostics (kivostat prints them): what was received, and every
// way a packet or datagram can be lost on the way in or out. Each link owns its own
// (NetworkBase::Counters()).
#include <array>
#include <atomic>
#include <cstdint>

namespace Network {

struct LinkCounters {
  uint64_t packetsReceived = 0;    // whole packets handed to the receiver
  uint64_t datagramsReceived = 0;  // datagrams read from datagram sockets
  uint64_t outOfStepDiscards = 0;  // times a front packet claimed a size below the header and the buffered bytes were dropped
  uint64_t oversizeDrops = 0;      // datagrams larger than the free input space, dropped whole
  uint64_t kernelDrops = 0;        // datagrams the kernel dropped for want of socket buffer space
  uint64_t ringOverruns = 0;       // times producers got so far ahead of a sender that unsent packets were dropped
  uint64_t ringDiscards = 0;       // times a sender found a malformed packet in its ring and dropped what was unsent
};

struct LinkCounter {
  const char* name;
  uint64_t value;
};

// The same as (name, value) pairs, in a fixed order, for printing.
std::array<LinkCounter, 7> LinkCounterList(const LinkCounters& counters);

// The live counters; the links add to them (relaxed: they order nothing).
struct LinkCounterState {
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> datagramsReceived{0};
  std::atomic<uint64_t> outOfStepDiscards{0};
  std::atomic<uint64_t> oversizeDrops{0};
  std::atomic<uint64_t> kernelDrops{0};
  std::atomic<uint64_t> ringOverruns{0};
  std::atomic<uint64_t> ringDiscards{0};

  LinkCounters Read() const;
  void Reset();
};

// Adds n to one of `state`'s counters (nothing when state is null).
inline void CountLink(LinkCounterState* state, std::atomic<uint64_t> LinkCounterState::*counter, uint64_t n = 1) {
  if (state != nullptr) (state->*counter).fetch_add(n, std::memory_order_relaxed);
}

}  // namespace Network
