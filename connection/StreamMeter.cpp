/*
 * Counts, per module and stream, the packets an instrument sends, and finds gaps, repeats and
 * restarts in them while a watch runs between Start and Stop. Packets arrive through
 * ProcKivoPackets on the network thread and reach Count under the lock. Count follows the
 * instrument clock at all times but counts only while counting_ is set. Descriptor packets and
 * SetPeriod give each continuous stream the sample period its gap checks need. A clock reset
 * closes every stream's run at the time before it, and Stop closes the rest and returns one record
 * for each stream that had packets or drops.
 */
#include "connection/StreamMeter.h"

#include <algorithm>

#ifdef __linux__
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "protocol/KivoDataPackets.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoStreamDescriptors.h"

namespace {

using Verdict = InstrumentClock::Verdict;

// Marks the thread as recorded: on Linux with its kernel thread id, elsewhere with 1, which is
// still nonzero, so the first-call check in ProcKivoPackets is not repeated.
long CurrentThreadId() {
#ifdef __linux__
  return static_cast<long>(syscall(SYS_gettid));
#else
  return 1;
#endif
}

bool IsContinuousType(unsigned type) {
  return type == kivo::KIVO_STREAM_TYPE_CONTINUOUS || type == kivo::KIVO_STREAM_TYPE_DIGEST ||
         type == kivo::KIVO_STREAM_TYPE_FLOAT;
}

// Ticks from `from` to `to` on the wrapping instrument clock, or 0 when `to` is not later, so a
// reordered time never gives a huge count.
uint32_t Elapsed(uint32_t from, uint32_t to) {
  const int32_t d = InstrumentClock::Diff(to, from);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

}  // namespace

// One slot for each of 256 modules times 256 streams, indexed module*256+stream as Stop's split of
// the index shows, and one first descriptor id per module, where 0 means no block.
StreamMeter::StreamMeter() : slots_(256 * 256), blocks_(256, 0) {}

void StreamMeter::SetPeriod(unsigned module, unsigned stream, unsigned period) {
  const std::lock_guard<std::mutex> hold(lock_);
  // A period above 255 does not fit the slot's byte, so it is stored as 0, which turns off the gap
  // checks that need a period.
  NewPeriod(At(module, stream), period > 255 ? 0 : period);
}

void StreamMeter::SetStreamBlock(unsigned module, unsigned firstId) {
  const std::lock_guard<std::mutex> hold(lock_);
  blocks_[module & 0xFF] = firstId;
}

void StreamMeter::Start() {
  const std::lock_guard<std::mutex> hold(lock_);
  for (Slot& slot : slots_) {
    slot.counts = Counts{};
    slot.seen = false;
    slot.rebase = false;
    slot.runStep = 0;
  }
  counting_ = true;
  // These baselines let Stop report only the resets and drops of this watch; ticks_ sums the runs
  // that resets end.
  resetsAtStart_ = clock_.Resets();
  droppedAtStart_ = clock_.Dropped();
  ticks_ = 0;
  runStart_ = clock_.Now();
  summary_ = ClockCounts{};
}

std::vector<StreamMeter::StreamCounts> StreamMeter::Stop() {
  const std::lock_guard<std::mutex> hold(lock_);
  counting_ = false;
  const uint32_t now = clock_.Now();
  const uint32_t run = Elapsed(runStart_, now);
  std::vector<StreamCounts> out;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.counts.packets == 0 && slot.counts.dropped == 0) continue;
    // A stream seen since the last reset is judged by its silence from its last packet up to now.
    // One that had packets before a reset but none since counts the whole run as missing, e.g.
    // period 10 over 1000 ticks gives 100.
    if (slot.seen) {
      CloseStop(slot, now, true);
    } else if (slot.period != 0 && slot.counts.packets != 0 && run > std::max<uint32_t>(kStopTicks, 2u * slot.period)) {
      // Streamed before a reset and not since.
      ++slot.counts.gaps;
      slot.counts.missing += run / slot.period;
      slot.counts.silentTicks = run;
    }
    out.push_back({static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256), slot.counts});
  }
  summary_.resets = clock_.Resets() - resetsAtStart_;
  summary_.dropped = clock_.Dropped() - droppedAtStart_;
  // Time of the runs ended by resets, plus the current run since the last reset or Start.
  summary_.ticks = ticks_ + run;
  summary_.time = now;
  return out;
}

StreamMeter::ClockCounts StreamMeter::Clock() {
  const std::lock_guard<std::mutex> hold(lock_);
  return summary_;
}

double StreamMeter::NetworkThreadCpuSeconds() const {
  // -1 until the first packet has recorded the network thread's CPU clock, which happens only on
  // Linux.
  if (!threadClockKnown_.load(std::memory_order_acquire)) return -1;
  timespec t{};
  if (::clock_gettime(threadClock_, &t) != 0) return -1;  // the thread has ended
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void StreamMeter::ProcKivoPacket(const kivo::KivoPacket* packet) { ProcKivoPackets(packet, 1); }

void StreamMeter::ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) {
  // Done before the lock, on the first call: the calling thread is the network thread whose CPU
  // time is measured.
  if (threadId_.load(std::memory_order_relaxed) == 0) {
    threadId_.store(CurrentThreadId(), std::memory_order_relaxed);
#ifdef __linux__
    if (pthread_getcpuclockid(pthread_self(), &threadClock_) == 0) threadClockKnown_.store(true, std::memory_order_release);
#endif
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // The clock is followed between watches too, so a watch starts from the right time.
  for (size_t i = 0; i < count; ++i) Count(packets[i]);
}

void StreamMeter::Count(const kivo::KivoPacket& packet) {
  if (!packet.Valid() || packet.processor() != kivo::kInstrumentProcessor) return;
  const uint32_t time = packet.time();
  const uint32_t before = clock_.Now();
  // Module 0 carries the clock: its packets move the clock and are counted, with no gap check.
  if (packet.module() == 0) {
    const Verdict v = clock_.OnClockPacket(time);
    if (v == Verdict::kReset) OnReset(before);
    if (!counting_ || packet.IsConfig()) return;
    Slot& slot = At(0, packet.stream());
    if (v == Verdict::kDrop)
      ++slot.counts.dropped;
    else
      ++slot.counts.packets;  // time packets are only counted
    return;
  }
  // Descriptors are read even when not counting, so a watch starts with the periods already known.
  if (packet.IsConfig()) {
    OnDescriptor(packet);
    return;
  }
  const Verdict v = clock_.OnDataPacket(time);
  if (v == Verdict::kReset) OnReset(before);
  if (!counting_) return;
  Slot& slot = At(packet.module(), packet.stream());
  if (v == Verdict::kDrop) {
    ++slot.counts.dropped;
    return;
  }
  const uint8_t type = packet.streamType();
  // A continuous packet flagged 0x0C in byte 10 is not a sample of its stream.
  if (type == kivo::kStreamContinuous && (packet.Bytes().U8(10).value_or(0) & 0x0C) != 0) return;
  ++slot.counts.packets;
  if (type == kivo::kStreamContinuous)
    CountContinuous(slot, time);
  else if (type == kivo::kStreamSegment || type == kivo::kStreamDigitalEvent)
    CountSequence(slot, packet.Bytes().U16(10).value_or(0));
}

void StreamMeter::CountContinuous(Slot& slot, uint32_t time) {
  // No check on the first packet, after a reset, after a new period (rebase), or without a known
  // period.
  if (slot.seen && slot.period != 0 && !slot.rebase) {
    const uint32_t step = time - slot.lastTime;
    // The unsigned difference wraps: a time up to 2^31 ticks earlier shows as a step above
    // 0x80000000 and counts as a repeat.
    if (step == 0 || step > 0x80000000u) {
      ++slot.counts.repeats;  // repeated or late: the newest time stays
      return;
    }
    if (step > slot.period) {
      // Samples that should have come in between: period 4 and step 10 give (10+3)/4-1 = 2
      // missing.
      const uint64_t missed = (step + slot.period - 1) / slot.period - 1;
      ++slot.counts.gaps;
      slot.counts.missing += missed;
      // Consecutive gaps of the same step form a run, kept so that NewPeriod can take them back if
      // that step proves to be the new period.
      if (step != slot.runStep) {
        slot.runStep = step;
        slot.runGaps = slot.runMissing = 0;
      }
      ++slot.runGaps;
      slot.runMissing += missed;
    } else {
      slot.runStep = 0;
    }
  }
  slot.lastTime = time;
  slot.seen = true;
  slot.rebase = false;
}

void StreamMeter::CountSequence(Slot& slot, uint16_t sequence) {
  if (slot.seen) {
    const uint16_t step = kivo::SequenceStep(slot.lastSequence, sequence);
    // A step of 0 is the same sequence again, and 0xFFFF is counted as a repeat too.
    if (step == 0 || step == 0xFFFF) {
      ++slot.counts.repeats;
    } else if (kivo::IsSequenceStepBack(step)) {
      ++slot.counts.restarts;
    } else if (const uint32_t lost = kivo::LostForSequenceStep(step)) {
      ++slot.counts.gaps;
      slot.counts.missing += lost;
    }
  }
  slot.lastSequence = sequence;
  slot.seen = true;
}

void StreamMeter::OnDescriptor(const kivo::KivoPacket& packet) {
  const unsigned module = packet.module();
  const unsigned first = blocks_[module];
  const unsigned id = packet.propertyId();
  // Stream numbers start at 1 for the block's first id; ids before the block, ids past stream 255,
  // and modules with no block are ignored.
  if (first == 0 || id < first || id - first + 1 >= 256) return;
  const kivo::KivoOutputStreamDesc desc(packet.Payload());
  if (!desc.HasType(kivo::KivoTypeId::KivoOutputStreamDesc) || !IsContinuousType(desc.streamType().value_or(0)))
    return;
  if (const auto period = desc.samplePeriod()) NewPeriod(At(module, id - first + 1), *period);
}

void StreamMeter::NewPeriod(Slot& slot, unsigned period) {
  if (period == slot.period) return;
  if (counting_ && slot.period != 0) {
    ++slot.counts.periodChanges;
    // Steps of the new period counted as gaps before this report were no losses.
    if (slot.runStep == period) {
      slot.counts.gaps -= slot.runGaps;
      slot.counts.missing -= slot.runMissing;
    }
  }
  slot.period = static_cast<uint8_t>(period);
  // The next packet only sets a new last time, since the old one was spaced by the old period.
  slot.rebase = true;
  slot.runStep = 0;
}

void StreamMeter::OnReset(uint32_t before) {
  // `before` is the clock time just before the reset packet: the run up to it goes into ticks_,
  // and each stream's silent tail is judged against it.
  if (counting_) ticks_ += Elapsed(runStart_, before);
  runStart_ = clock_.Now();
  for (Slot& slot : slots_) {
    if (counting_ && slot.counts.packets != 0) CloseStop(slot, before, false);
    slot.seen = false;
    slot.rebase = false;
    slot.runStep = 0;
  }
}

void StreamMeter::CloseStop(Slot& slot, uint32_t now, bool atEnd) {
  if (!slot.seen || slot.period == 0) return;
  const uint32_t silent = Elapsed(slot.lastTime, now);
  // Silence up to the larger of kStopTicks and two periods is no gap; beyond that, silent/period
  // samples count as missing, e.g. period 5 with 40 silent ticks gives 8. silentTicks is set only
  // at Stop.
  if (silent <= std::max<uint32_t>(kStopTicks, 2u * slot.period)) return;
  ++slot.counts.gaps;
  slot.counts.missing += silent / slot.period;
  if (atEnd) slot.counts.silentTicks = silent;
}
