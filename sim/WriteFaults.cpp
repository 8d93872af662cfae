/*
 * Holds fault settings for single properties, keyed by module and property id, and a store of held
 * packets ordered by due time. The setters write one field of a property's entry through At,
 * clamping negative durations to zero. Each write asks TakeDrop and each echo asks Echo. Hold and
 * PopDue let a delayed packet leave once its due time has passed. Find and TakeDrop skip the map
 * lookup while no fault is set.
 */
#include "sim/WriteFaults.h"

#include <algorithm>

namespace kivo::sim {

void WriteFaults::DropNext(uint8_t module, uint16_t id, unsigned count) { At(module, id).dropNext = count; }

void WriteFaults::DropUntil(uint8_t module, uint16_t id, Clock::time_point until) {
  At(module, id).dropUntil = until;
}

void WriteFaults::RepeatEchoes(uint8_t module, uint16_t id, Ms after) {
  At(module, id).repeatAfter = std::max(after, Ms{0});
}

void WriteFaults::DelayEchoes(uint8_t module, uint16_t id, Ms delay) { At(module, id).delay = std::max(delay, Ms{0}); }

void WriteFaults::JitterEchoes(uint8_t module, uint16_t id, Ms jitter) {
  At(module, id).jitter = std::max(jitter, Ms{0});
}

WriteFaults::Ms WriteFaults::Jitter(Ms upTo) {
  if (upTo.count() <= 0) return Ms{0};
  // The draw is uniform and includes both ends: 50 ms gives 0 to 50 ms. Zero or negative returns 0
  // without a draw.
  return Ms{std::uniform_int_distribution<long long>(0, upTo.count())(jitterDraws_)};
}

const WriteFaults::Fault* WriteFaults::Find(uint8_t module, uint16_t id) const {
  if (faults_.empty()) return nullptr;  // the usual case: no lookup at all
  const auto it = faults_.find(Key(module, id));
  return it == faults_.end() ? nullptr : &it->second;
}

bool WriteFaults::TakeDrop(uint8_t module, uint16_t id, Clock::time_point now) {
  if (faults_.empty()) return false;
  const auto it = faults_.find(Key(module, id));
  if (it == faults_.end()) return false;
  Fault& f = it->second;
  // A time window wins over the count: while now < dropUntil every write is dropped and dropNext
  // is not used up.
  if (now < f.dropUntil) return true;
  if (f.dropNext == 0) return false;
  --f.dropNext;
  return true;
}

WriteFaults::EchoFault WriteFaults::Echo(uint8_t module, uint16_t id) {
  const Fault* f = Find(module, id);
  EchoFault e = f ? EchoFault{f->delay, f->repeatAfter} : EchoFault{};
  // A property's own positive jitter replaces allJitter_; otherwise the global jitter applies,
  // even to a property with no entry. Delay 100 ms with jitter 20 gives 100 to 120 ms.
  e.delay += Jitter(f != nullptr && f->jitter.count() > 0 ? f->jitter : allJitter_);
  return e;
}

bool WriteFaults::Hold(const Bytes& packet, Clock::time_point due) {
  // At kMaxHeld the packet is refused and false returned, so the caller decides what to do with
  // it.
  if (held_.size() >= kMaxHeld) return false;
  held_.emplace(due, packet);
  return true;
}

bool WriteFaults::PopDue(Clock::time_point now, Bytes& out) {
  // One packet per call, the first entry taken as the earliest due; callers repeat until it
  // returns false.
  if (held_.empty() || held_.begin()->first > now) return false;
  out = std::move(held_.begin()->second);
  held_.erase(held_.begin());
  return true;
}

}  // namespace kivo::sim
