#pragma once
// The instrument clock as the receiving side follows it, and the rules that keep one bad time
// stamp from blinding the sample rings and the meters:
// - Packets of module 0 carry the instrument's time; it is the authority. Accepted data
//   packets move the clock on as well, so a steady stream keeps the check working between
//   two time packets.
// - A time within kBoundTicks of the clock (either way) is plausible.
// - A data packet stamped further ahead or behind is dropped and counted: one corrupt
//   packet cannot fill a ring with missing samples or move its newest time hours ahead.
// - A module 0 time further off becomes a candidate. The next instrument packet (time or
//   data) that agrees with it within the bound confirms it: a step back is a clock reset
//   (the instrument restarted its clock: every ring and sequence starts again at the new
//   time), a step ahead a jump (an outage: what was lost shows as missing samples). A
//   candidate that nothing confirms was a stray packet; it changes nothing.
// Times are compared as serial numbers, so the 32-bit wrap (every 39.8 hours) is a step like
// any other. The per-packet cost on the common path is one subtraction and one compare.
#include <cstdint>

class InstrumentClock {
 public:
  // One second of the 30 kHz clock. Far above what reordering, batching or the longest
  // sample period (255 ticks) can put between packets sent together, and a fifth of a
  // 5-second ring, so a stray packet inside the bound cannot blank more than that.
  static constexpr uint32_t kBoundTicks = 30000;

  enum class Verdict : uint8_t {
    kAccept,  // plausible: store it
    kDrop,    // implausible time stamp: not stored, counted
    kReset,   // confirms a clock reset: restart every ring and sequence, then store it
  };

  // A packet of module 0 (time or configuration). kDrop: not taken as the clock's time.
  Verdict OnClockPacket(uint32_t time) {
    if (!known_) {
      known_ = true;
      now_ = time;
      return Verdict::kAccept;
    }
    if (Near(time, now_)) {
      candidate_ = false;
      Advance(time);
      return Verdict::kAccept;
    }
    if (const Verdict v = Confirm(time); v != Verdict::kDrop) return v;
    candidate_ = true;
    candidateTime_ = time;
    ++dropped_;
    return Verdict::kDrop;
  }

  // A data packet. Before the clock is known everything is plausible.
  Verdict OnDataPacket(uint32_t time) {
    if (Near(time, now_)) {
      Advance(time);
      return Verdict::kAccept;
    }
    if (!known_) return Verdict::kAccept;
    const Verdict v = Confirm(time);
    if (v == Verdict::kDrop) ++dropped_;
    return v;
  }

  bool Known() const { return known_; }
  uint32_t Now() const { return now_; }
  uint64_t Resets() const { return resets_; }
  // Packets not taken for their time stamp (data packets dropped, stray time packets).
  uint64_t Dropped() const { return dropped_; }
  // The clock time at which the newest reset was confirmed (0 when none).
  uint32_t LastResetTime() const { return lastResetTime_; }

  // Serial difference a - b: positive when a is later.
  static int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

 private:
  static bool Near(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(a - b + kBoundTicks) <= 2 * kBoundTicks;
  }
  void Advance(uint32_t time) {
    if (Diff(time, now_) > 0) now_ = time;
  }
  // A far time that agrees with a pending candidate takes the clock there.
  Verdict Confirm(uint32_t time) {
    if (!candidate_ || !Near(time, candidateTime_)) return Verdict::kDrop;
    candidate_ = false;
    const bool back = Diff(time, now_) < 0;
    now_ = Diff(time, candidateTime_) > 0 ? time : candidateTime_;
    if (!back) return Verdict::kAccept;
    ++resets_;
    lastResetTime_ = now_;
    return Verdict::kReset;
  }

  uint32_t now_ = 0;
  uint32_t candidateTime_ = 0;
  bool known_ = false;
  bool candidate_ = false;
  uint64_t resets_ = 0;
  uint64_t dropped_ = 0;
  uint32_t lastResetTime_ = 0;
};
