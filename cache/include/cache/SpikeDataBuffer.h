#pragma once
// The events of one event stream kept between two reads by a user: the waveforms of one
// channel (KivoSegmentDataPacketFixed) or the digital input events (KivoDigitalEventPacket).
// A fixed ring of whole packet images with their sequence counters, a record of every
// jump of the counter and the number of packets the jumps lost. Every read except
// GetMissingEvents and Size empties the buffer; the counter is followed across reads, so a
// loss just after a read is counted for the next one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/ByteView.h"
#include "protocol/KivoDataPackets.h"

template <typename T>
class SpikeDataBuffer {
 public:
  // (records, events since the last clear, packets lost since the last clear).
  using Block = std::tuple<std::vector<T>, uint64_t, uint64_t>;
  // (events since the last clear, packets lost since the last clear).
  using Counts = std::pair<uint64_t, uint64_t>;
  // (event times, packets lost since the last clear).
  using Times = std::pair<std::vector<uint32_t>, uint64_t>;
  // (time of the packet after the jump, counter step).
  using Gap = std::pair<uint32_t, uint32_t>;

  // Jump records kept between two takings; further jumps are still counted. A stream
  // whose counter jumps on every packet cannot make the buffer grow without bound.
  static constexpr size_t kMaxGapRecords = 1024;

  explicit SpikeDataBuffer(unsigned capacity_)
      : capacity(capacity_), slots(capacity_), sequenceNumbers(capacity_, 0) {}
  virtual ~SpikeDataBuffer() = default;
  SpikeDataBuffer(const SpikeDataBuffer&) = delete;
  SpikeDataBuffer& operator=(const SpikeDataBuffer&) = delete;

  // Appends one event; a counter step forward of 2..0x7FFF from the previous event (read
  // or not) records a jump and counts the packets it lost (kivo::LostForSequenceStep). A
  // step back is a reorder or a restart of the counter, not a loss.
  virtual void AddEventPacket(const T* packet, int sequence) {
    if (!packet || capacity == 0) return;
    NextSlot() = *packet;
    Count(sequence);
  }
  // The same straight from a received packet's bytes: the record's first bytes (as
  // T::FromPacket takes them), copied once, into the ring itself.
  void AddEventPacket(const kivo::ByteView& packetBytes, int sequence) {
    if (capacity == 0) return;
    T& slot = NextSlot();
    kivo::CopyRecord(slot.bytes, sizeof slot.bytes, packetBytes);
    Count(sequence);
  }

  // Copies the newest min(max, events, capacity) records, oldest first, then clears.
  // Answers the number of events that arrived since the last clear.
  virtual unsigned GetEventPackets(T* out, int* sequences, unsigned max) {
    if (!out) {
      Rezero();
      return 0;
    }
    const uint64_t n = std::min<uint64_t>({max, eventCount, capacity});
    for (uint64_t i = 0; i < n; ++i) {
      const size_t slot = static_cast<size_t>((i + eventCount - n) % capacity);
      out[i] = slots[slot];
      if (sequences) sequences[i] = sequenceNumbers[slot];
    }
    const auto r = static_cast<unsigned>(eventCount);
    Rezero();
    return r;
  }

  // Takes every stored record in slot order (arrival order unless the ring has wrapped
  // since the last clear), with the counts, then clears.
  virtual Block GetEventPackets() {
    Block b{std::vector<T>(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(Stored())),
            eventCount, lostCount};
    Rezero();
    return b;
  }

  // The counts, then clears: the events are discarded.
  virtual Counts GetEventCount() {
    const Counts c{eventCount, lostCount};
    Rezero();
    return c;
  }

  // The event times in slot order, then clears.
  virtual Times GetEventTimes() {
    Times t;
    t.first.reserve(Stored());
    for (size_t i = 0; i < Stored(); ++i) t.first.push_back(slots[i].time());
    t.second = lostCount;
    Rezero();
    return t;
  }

  // Takes the jump records in arrival order, and with them the report of what they lost;
  // events and their count stay.
  std::vector<Gap> GetMissingEvents() {
    std::vector<Gap> g(missingEvents);
    missingEvents.clear();
    gapCount = 0;
    lostCount = 0;
    return g;
  }

  // The stream's counter starts again (the instrument's clock was reset): the next event
  // is not compared with the one before. Events and counts stay.
  void RestartSequence() { sequenceKnown = false; }

  // Clears the events, counts and jump records. Only slots written since the last clear can
  // hold anything. The newest counter stays, so the next event is compared with it.
  virtual void Rezero() {
    const size_t used = Stored();
    if (used) std::memset(static_cast<void*>(slots.data()), 0, used * sizeof(T));
    std::fill(sequenceNumbers.begin(), sequenceNumbers.begin() + static_cast<std::ptrdiff_t>(used), 0);
    missingEvents.clear();
    gapCount = 0;
    lostCount = 0;
    eventCount = 0;
  }

  // Events since the last clear (overwritten ones included).
  unsigned Size() const { return static_cast<unsigned>(eventCount); }
  unsigned GetCapacity() const { return capacity; }
  // Sequence gaps, and packets they lost, since the buffer was made; no read or clear
  // resets them.
  uint64_t GapsTotal() const { return gapsTotal; }
  uint64_t LostTotal() const { return lostTotal; }

 private:
  size_t Stored() const { return static_cast<size_t>(std::min<uint64_t>(eventCount, capacity)); }

  // The slot the next event goes to; Count() then files what was written there.
  T& NextSlot() { return slots[static_cast<size_t>(eventCount % capacity)]; }

  void Count(int sequence) {
    const size_t slot = static_cast<size_t>(eventCount % capacity);
    const T& record = slots[slot];
    sequenceNumbers[slot] = sequence;
    if (sequenceKnown) {
      const uint16_t step = kivo::SequenceStep(lastSequence, static_cast<uint16_t>(sequence));
      if (const uint32_t lost = kivo::LostForSequenceStep(step)) {
        ++gapCount;
        ++gapsTotal;
        lostCount += lost;
        lostTotal += lost;
        if (missingEvents.size() < kMaxGapRecords) missingEvents.emplace_back(record.time(), step);
      }
    }
    ++eventCount;
    lastSequence = static_cast<uint16_t>(sequence);
    sequenceKnown = true;
  }

  uint32_t capacity;
  // 64 bits: a stream left unread for days cannot wrap the count.
  uint64_t eventCount = 0;
  std::vector<T> slots;
  std::vector<int32_t> sequenceNumbers;
  std::vector<Gap> missingEvents;
  uint64_t gapCount = 0;  // equals missingEvents.size() until the records are capped
  uint64_t gapsTotal = 0;
  uint64_t lostCount = 0;  // packets the jumps since the last clear lost
  uint64_t lostTotal = 0;
  uint16_t lastSequence = 0;   // the newest event's counter, kept across clears
  bool sequenceKnown = false;  // lastSequence is compared with the next event's
};
