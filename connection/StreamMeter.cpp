#include "connection/StreamMeter.h"

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "protocol/KivoPacket.h"

namespace {

long CurrentThreadId() {
#ifdef __linux__
  return static_cast<long>(syscall(SYS_gettid));
#else
  return 1;
#endif
}

}  // namespace

StreamMeter::StreamMeter() : slots_(256 * 256) {}

void StreamMeter::SetPeriod(unsigned module, unsigned stream, unsigned period) {
  const std::lock_guard<std::mutex> hold(lock_);
  At(module, stream).period = static_cast<uint8_t>(period > 255 ? 0 : period);
}

void StreamMeter::Start() {
  const std::lock_guard<std::mutex> hold(lock_);
  for (Slot& slot : slots_) {
    slot.counts = Counts{};
    slot.seen = false;
  }
  counting_ = true;
}

std::vector<StreamMeter::StreamCounts> StreamMeter::Stop() {
  const std::lock_guard<std::mutex> hold(lock_);
  counting_ = false;
  std::vector<StreamCounts> out;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].counts.packets == 0) continue;
    out.push_back({static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256), slots_[i].counts});
  }
  return out;
}

void StreamMeter::ProcKivoPacket(const kivo::KivoPacket* packet) { ProcKivoPackets(packet, 1); }

void StreamMeter::ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) {
  if (threadId_.load(std::memory_order_relaxed) == 0)
    threadId_.store(CurrentThreadId(), std::memory_order_relaxed);
  const std::lock_guard<std::mutex> hold(lock_);
  if (!counting_) return;
  for (size_t i = 0; i < count; ++i) Count(packets[i]);
}

void StreamMeter::Count(const kivo::KivoPacket& packet) {
  if (packet.processor() != kivo::kInstrumentProcessor || packet.IsConfig()) return;
  const uint8_t type = packet.streamType();
  // A continuous packet flagged 0x0C in byte 10 is not a sample of its stream.
  if (type == kivo::kStreamContinuous && (packet.Bytes().U8(10).value_or(0) & 0x0C) != 0) return;
  Slot& slot = At(packet.module(), packet.stream());
  ++slot.counts.packets;
  if (type == kivo::kStreamContinuous) {
    const uint32_t time = packet.time();
    if (slot.seen && slot.period != 0) {
      const uint32_t step = time - slot.lastTime;
      if (step == 0 || step > 0x80000000u) {
        ++slot.counts.repeats;  // repeated or late: the newest time stays
        return;
      }
      if (step > slot.period) {
        ++slot.counts.gaps;
        slot.counts.missing += (step + slot.period - 1) / slot.period - 1;
      }
    }
    slot.lastTime = time;
    slot.seen = true;
    return;
  }
  if (type != kivo::kStreamSegment && type != kivo::kStreamDigitalEvent) return;
  const uint16_t sequence = packet.Bytes().U16(10).value_or(0);
  if (slot.seen) {
    const uint16_t step = static_cast<uint16_t>(sequence - slot.lastSequence);
    if (step == 0 || step == 0xFFFF) {
      ++slot.counts.repeats;
    } else if (step >= 2) {
      ++slot.counts.gaps;
      slot.counts.missing += step - 1u;
    }
  }
  slot.lastSequence = sequence;
  slot.seen = true;
}
