#pragma once
// StreamMeter: watches the data packets on their way into the cache and counts, per
// (module, stream), the packets received, sequence gaps and what they lost. Continuous
// streams are checked by time stamp against their sample period, segment and digital event
// streams by their 16-bit sequence counter. The instrument clock is followed by the cache's
// own rules (cache/InstrumentClock.h): packets with an implausible time stamp are counted as
// dropped, a clock reset starts every stream's measure again (no gap for the step back),
// and a continuous stream that stops shows as missing samples up to the instrument clock.
// Sample period changes reported by the instrument's stream descriptors are followed in
// packet order and are not gaps. Runs on the network thread as a packet observer of
// connection control; the counting costs a few instructions per packet and one uncontended
// lock per batch.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cache/InstrumentClock.h"
#include "protocol/KivoPacketReceiver.h"

class StreamMeter final : public kivo::KivoPacketReceiver {
 public:
  struct Counts {
    uint64_t packets = 0;
    uint64_t gaps = 0;     // discontinuities: a time step above the period, a sequence jump, a stop
    uint64_t missing = 0;  // samples (continuous) or packets (events) those gaps lost
    uint64_t repeats = 0;  // packets at a time or sequence already seen
    uint64_t dropped = 0;  // packets with an implausible time stamp (not measured otherwise)
    uint64_t restarts = 0;       // sequence counter stepping back: a restart or a reorder
    uint64_t periodChanges = 0;  // new sample periods reported during the watch
    uint32_t silentTicks = 0;    // continuous: the stream had stopped this long at the end
  };
  struct StreamCounts {
    unsigned module = 0;
    unsigned stream = 0;
    Counts counts;
  };
  // The instrument clock over the watch.
  struct ClockCounts {
    uint64_t resets = 0;   // clock resets during the watch
    uint64_t dropped = 0;  // packets not taken for their time stamp during the watch
    uint64_t ticks = 0;    // instrument time that passed during the watch (resets excluded)
    uint32_t time = 0;     // the instrument clock at the end
  };

  // A continuous stream counts as stopped when the instrument clock is this far past its
  // newest sample (or two sample periods, when longer): packets in flight are not gaps.
  static constexpr uint32_t kStopTicks = 3000;  // 0.1 s

  StreamMeter();

  // Sample periods (ticks) of the continuous streams; streams without one are measured by
  // their sequence counter when they carry one (segment, digital event) and otherwise only
  // counted. A new period while counting starts the stream's measure again.
  void SetPeriod(unsigned module, unsigned stream, unsigned period);
  // The property id of a module's first output stream descriptor (stream number 1), so that
  // descriptors reporting a new sample period are followed as they arrive.
  void SetStreamBlock(unsigned module, unsigned firstId);
  // Clears the counts and starts counting; packets before Start are not counted.
  void Start();
  // Stops counting and answers every stream that received packets since Start, in
  // (module, stream) order.
  std::vector<StreamCounts> Stop();
  // The clock over the last watch (complete after Stop).
  ClockCounts Clock();
  // The kernel thread id of the thread that delivers packets (0 until one arrived).
  long NetworkThreadId() const { return threadId_.load(std::memory_order_relaxed); }
  // CPU seconds the thread that delivers packets has used; -1 before one arrived or where
  // the platform cannot tell. Read through the thread's own CPU clock, so it holds in any
  // process id namespace.
  double NetworkThreadCpuSeconds() const;

  void ProcKivoPacket(const kivo::KivoPacket* packet) override;
  void ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) override;

 private:
  struct Slot {
    Counts counts;
    uint32_t lastTime = 0;
    uint16_t lastSequence = 0;
    uint8_t period = 0;
    bool seen = false;    // lastTime / lastSequence hold a packet of the current clock run
    bool rebase = false;  // the next step is not measured (period changed)
    // The run of equal time steps that counted as gaps most recently: undone when the
    // stream's descriptor then reports that step as its new period (packets at the new
    // period can arrive before the descriptor that announces it).
    uint32_t runStep = 0;
    uint64_t runGaps = 0, runMissing = 0;
  };
  void Count(const kivo::KivoPacket& packet);
  void CountContinuous(Slot& slot, uint32_t time);
  void CountSequence(Slot& slot, uint16_t sequence);
  void OnDescriptor(const kivo::KivoPacket& packet);
  void NewPeriod(Slot& slot, unsigned period);
  // A clock reset: every stream's measure starts again; stops before it are counted.
  void OnReset(uint32_t before);
  // Counts a continuous stream that has been silent since its newest sample as a stop.
  void CloseStop(Slot& slot, uint32_t now, bool atEnd);
  Slot& At(unsigned module, unsigned stream) { return slots_[(module & 0xFF) * 256 + (stream & 0xFF)]; }

  std::mutex lock_;
  bool counting_ = false;
  std::vector<Slot> slots_;  // 256 modules x 256 streams, allocated once
  std::vector<uint32_t> blocks_;  // first output stream descriptor id per module (0: unknown)
  InstrumentClock clock_;
  uint64_t resetsAtStart_ = 0, droppedAtStart_ = 0;
  uint64_t ticks_ = 0;        // clock advance in earlier runs of the watch
  uint32_t runStart_ = 0;     // clock at Start or at the newest reset
  ClockCounts summary_;
  std::atomic<long> threadId_{0};
  std::atomic<bool> threadClockKnown_{false};
  clockid_t threadClock_{};  // written once, before threadClockKnown_
};
