#pragma once
// An unlucky network between the clients and single properties of the instrument: writes
// of a property that never arrive (the next N, or all of them for a while), and its echoes
// that arrive late or twice. A held echo keeps its bytes, time stamp included, so a client
// sees an old echo as old. Held echoes are bounded (kMaxHeld); the instrument asks which
// faults apply and releases held echoes when they are due. Not thread-safe (the
// instrument's owner serialises calls).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>

#include "sim/PropertyPayloads.h"

namespace kivo::sim {

class WriteFaults {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  // At most this many echoes wait at a time (each at most one packet, 1020 bytes).
  static constexpr size_t kMaxHeld = 4096;

  // The next `count` writes are lost (0: none).
  void DropNext(uint8_t module, uint16_t id, unsigned count);
  // Every write until `until` is lost.
  void DropUntil(uint8_t module, uint16_t id, Clock::time_point until);
  // Each echo arrives once more `after` its first copy (0: once only).
  void RepeatEchoes(uint8_t module, uint16_t id, Ms after);
  // Each echo leaves `delay` late (0: on time).
  void DelayEchoes(uint8_t module, uint16_t id, Ms delay);
  // Each echo leaves a further 0 to `jitter` late, drawn anew for every echo (echoes then
  // overtake each other); for one property, or for every property (JitterAllEchoes; a
  // property's own jitter, when set, is used instead). 0 off.
  void JitterEchoes(uint8_t module, uint16_t id, Ms jitter);
  void JitterAllEchoes(Ms jitter) { allJitter_ = std::max(jitter, Ms{0}); }

  // Whether a write arriving `now` is lost; a lost write counts down DropNext.
  bool TakeDrop(uint8_t module, uint16_t id, Clock::time_point now);

  // What the network does to an echo of the property.
  struct EchoFault {
    Ms delay{0};        // before the first copy leaves
    Ms repeatAfter{0};  // from the first copy to the second; 0 none
  };
  EchoFault Echo(uint8_t module, uint16_t id);

  // Keeps an echo until `due`; false (the echo is lost) when kMaxHeld wait already.
  bool Hold(const Bytes& packet, Clock::time_point due);
  // The earliest held echo due at `now`, if any.
  bool PopDue(Clock::time_point now, Bytes& out);
  size_t Held() const { return held_.size(); }
  void ClearHeld() { held_.clear(); }

 private:
  struct Fault {
    unsigned dropNext = 0;
    Clock::time_point dropUntil{};
    Ms repeatAfter{0}, delay{0}, jitter{0};
  };
  static uint32_t Key(uint8_t module, uint16_t id) { return uint32_t{module} << 16 | id; }
  Fault& At(uint8_t module, uint16_t id) { return faults_[Key(module, id)]; }
  const Fault* Find(uint8_t module, uint16_t id) const;

  Ms Jitter(Ms upTo);

  std::unordered_map<uint32_t, Fault> faults_;  // only properties a fault was set for
  Ms allJitter_{0};
  std::minstd_rand jitterDraws_{1};  // the same draws every run
  std::multimap<Clock::time_point, Bytes> held_;  // by due time; equal times in arrival order
};

}  // namespace kivo::sim
