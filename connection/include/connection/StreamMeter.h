#pragma once
// StreamMeter: watches the data packets on their way into the cache and counts, per
// (module, stream), the packets received, sequence gaps and what they lost. Continuous
// streams are checked by time stamp against their sample period, segment and digital event
// streams by their 16-bit sequence counter. Runs on the network thread as a packet observer
// of connection control; the counting costs a few instructions per packet and one
// uncontended lock per batch.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/KivoPacketReceiver.h"

class StreamMeter final : public kivo::KivoPacketReceiver {
 public:
  struct Counts {
    uint64_t packets = 0;
    uint64_t gaps = 0;     // discontinuities: a time step above the period, a sequence jump
    uint64_t missing = 0;  // samples (continuous) or packets (events) those gaps lost
    uint64_t repeats = 0;  // packets at a time or sequence already seen
  };
  struct StreamCounts {
    unsigned module = 0;
    unsigned stream = 0;
    Counts counts;
  };

  StreamMeter();

  // Sample periods (ticks) of the continuous streams; streams without one are measured by
  // their sequence counter when they carry one (segment, digital event) and otherwise only
  // counted. Call before Start.
  void SetPeriod(unsigned module, unsigned stream, unsigned period);
  // Clears the counts and starts counting; packets before Start are not counted.
  void Start();
  // Stops counting and answers every stream that received packets since Start, in
  // (module, stream) order.
  std::vector<StreamCounts> Stop();
  // The kernel thread id of the thread that delivers packets (0 until one arrived).
  long NetworkThreadId() const { return threadId_.load(std::memory_order_relaxed); }

  void ProcKivoPacket(const kivo::KivoPacket* packet) override;
  void ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) override;

 private:
  struct Slot {
    Counts counts;
    uint32_t lastTime = 0;
    uint16_t lastSequence = 0;
    uint8_t period = 0;
    bool seen = false;
  };
  void Count(const kivo::KivoPacket& packet);
  Slot& At(unsigned module, unsigned stream) { return slots_[(module & 0xFF) * 256 + (stream & 0xFF)]; }

  std::mutex lock_;
  bool counting_ = false;
  std::vector<Slot> slots_;  // 256 modules x 256 streams, allocated once
  std::atomic<long> threadId_{0};
};
