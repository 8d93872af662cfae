#pragma once
// The queue of error and warning messages the instrument reports: repeats of a message
// already accepted are dropped and the newest 1024 wait; Pop takes the newest first,
// PopOldest the one that waited longest.
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/ByteView.h"
#include "protocol/KivoErrorMessage.h"

// One instrument message, copied out of its payload.
class ErrorMessage {
 public:
  ErrorMessage() = default;
  // Reads the payload through its length: missing fields are 0, a text running past the
  // payload is cut at its end.
  explicit ErrorMessage(const kivo::ByteView& payload);
  // A null payload gives all numbers 0 and an empty text.
  explicit ErrorMessage(const kivo::KivoErrorMessage* payload)
      : ErrorMessage(payload ? payload->Bytes() : kivo::ByteView()) {}

  // Identifier for repeat detection (not a reversible packing: fields overlap in bits 4-11).
  uint32_t GetUID() const;
  // Levels 6 and 7 are errors; every other level is a warning.
  bool RequiresError() const { return level == 6 || level == 7; }
  // Same level, number, origins and text as the payload.
  bool operator==(const kivo::ByteView& payload) const { return *this == ErrorMessage(payload); }
  bool operator==(const kivo::KivoErrorMessage& payload) const { return *this == payload.Bytes(); }
  bool operator==(const ErrorMessage& o) const {
    return level == o.level && number == o.number && origin1 == o.origin1 &&
           origin2 == o.origin2 && origin3 == o.origin3 && text == o.text;
  }

  uint32_t level = 0;
  uint32_t number = 0;
  uint8_t origin1 = 0;
  uint8_t origin2 = 0;
  uint8_t origin3 = 0;
  std::string text;
};

template <unsigned N>
class ErrorBuffer {
 public:
  // Identifiers remembered for repeat detection. Distinct messages beyond this many make
  // the oldest identifiers forgotten, so the memory of a long session stays bounded.
  static constexpr size_t kMaxRememberedUIDs = 65536;

  ErrorBuffer() : slots(N) {}

  // Queues the message unless one with its identifier was accepted before.
  void Push(const kivo::KivoErrorMessage* payload) {
    Push(payload ? payload->Bytes() : kivo::ByteView());
  }
  void Push(const kivo::ByteView& payload) {
    ErrorMessage msg(payload);
    const uint32_t uid = msg.GetUID();
    if (seen.count(uid)) return;
    top = (top == static_cast<int32_t>(N) - 1) ? 0 : top + 1;
    slots[static_cast<size_t>(top)] = std::move(msg);
    if (size < static_cast<int32_t>(N)) ++size;
    Remember(uid);
  }

  // The newest waiting message; "No messages" when none waits.
  ErrorMessage Pop() {
    if (size == 0) throw std::runtime_error("No messages");
    ErrorMessage msg = std::move(slots[static_cast<size_t>(top)]);
    --size;
    top = (top == 0) ? static_cast<int32_t>(N) - 1 : top - 1;
    return msg;
  }

  // The message that has waited longest; "No messages" when none waits. Reporting in this
  // order shows the instrument's messages in the order they happened.
  ErrorMessage PopOldest() {
    if (size == 0) throw std::runtime_error("No messages");
    const int32_t at = (top - size + 1 + static_cast<int32_t>(N)) % static_cast<int32_t>(N);
    ErrorMessage msg = std::move(slots[static_cast<size_t>(at)]);
    --size;
    return msg;
  }

  int Size() const { return size; }
  bool HaveUID(unsigned int uid) const { return seen.count(uid) != 0; }

 private:
  void Remember(uint32_t uid) {
    seen.insert(uid);
    if (order.size() < kMaxRememberedUIDs) {
      order.push_back(uid);
      return;
    }
    seen.erase(order[oldest]);
    order[oldest] = uid;
    oldest = (oldest + 1) % kMaxRememberedUIDs;
  }

  int32_t top = -1;
  int32_t size = 0;
  std::vector<ErrorMessage> slots;
  std::set<uint32_t> seen;
  std::vector<uint32_t> order;  // accepted identifiers, oldest at `oldest` once full
  size_t oldest = 0;
};
