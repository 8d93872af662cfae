#pragma once
// Array properties: `KivoWordArray` (16 + 2n bytes) and `KivoFloatArray` (20 + 4n bytes).
#include <array>

#include "protocol/KivoProperty.h"

namespace kivo {

// n 16-bit words after a 16-byte head; 32-bit quantities take two words, low half first.
class KivoWordArray : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoWordArray);
  static constexpr size_t kHeadBytes = 16;
  // The most words a configuration packet can carry: (1020 - 12 - 16) / 2.
  static constexpr size_t kMaxWords = (kMaxPacketBytes - kHeaderBytes - kHeadBytes) / 2;
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> writtenCount() const { return p_.U16(4); }  // not read by the system
  std::optional<uint16_t> count() const { return p_.U16(6); }         // n
  // The four per-property 16-bit fields at 8, 10, 12, 14 (i = 0..3).
  std::optional<uint16_t> field(size_t i) const {
    if (i >= 4) return std::nullopt;
    return p_.U16(8 + 2 * i);
  }
  // Word k, when k is below n and inside the stored length.
  std::optional<uint16_t> word(size_t k) const {
    if (k >= count().value_or(0)) return std::nullopt;
    return p_.U16(kHeadBytes + 2 * k);
  }
  // The 32-bit quantity in words 2k and 2k + 1.
  std::optional<uint32_t> word32(size_t k) const {
    if (2 * k + 1 >= count().value_or(0)) return std::nullopt;
    return p_.U32(kHeadBytes + 4 * k);
  }
  // Number of words both counted and present in the stored bytes.
  size_t AvailableWords() const {
    const size_t n = count().value_or(0);
    const size_t stored = p_.size() > kHeadBytes ? (p_.size() - kHeadBytes) / 2 : 0;
    return n < stored ? n : stored;
  }

  // Counts at 4 and 6 both n; the per-property fields as given (zero by default).
  static std::vector<uint8_t> Build(const uint16_t* words, size_t n,
                                    const std::array<uint16_t, 4>& fields = {},
                                    uint16_t flags = 0) {
    if (n > 0xFFFF) n = 0xFFFF;
    auto b = NewPayload(kHeadBytes + 2 * n, kTypeId, flags);
    StoreLE16(b.data() + 4, static_cast<uint16_t>(n));
    StoreLE16(b.data() + 6, static_cast<uint16_t>(n));
    for (size_t i = 0; i < 4; ++i) StoreLE16(b.data() + 8 + 2 * i, fields[i]);
    for (size_t k = 0; k < n; ++k) StoreLE16(b.data() + kHeadBytes + 2 * k, words[k]);
    return b;
  }
  static std::vector<uint8_t> Build(const std::vector<uint16_t>& words,
                                    const std::array<uint16_t, 4>& fields = {},
                                    uint16_t flags = 0) {
    return Build(words.data(), words.size(), fields, flags);
  }
  // m 32-bit quantities as 2m words, low half first.
  static std::vector<uint8_t> BuildFromWords32(const uint32_t* words, size_t m,
                                               const std::array<uint16_t, 4>& fields = {},
                                               uint16_t flags = 0) {
    std::vector<uint16_t> halves;
    halves.reserve(2 * m);
    for (size_t i = 0; i < m; ++i) {
      halves.push_back(static_cast<uint16_t>(words[i]));
      halves.push_back(static_cast<uint16_t>(words[i] >> 16));
    }
    return Build(halves, fields, flags);
  }
};

// n single-precision values after a 20-byte head (spike thresholds are arrays of 2).
class KivoFloatArray : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoFloatArray);
  static constexpr size_t kHeadBytes = 20;
  static constexpr size_t kMaxValues = (kMaxPacketBytes - kHeaderBytes - kHeadBytes) / 4;
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> writtenCount() const { return p_.U16(4); }  // not read by the system
  std::optional<uint16_t> count() const { return p_.U16(6); }         // n
  std::optional<float> value(size_t k) const {
    if (k >= count().value_or(0)) return std::nullopt;
    return p_.F32(kHeadBytes + 4 * k);
  }
  size_t AvailableValues() const {
    const size_t n = count().value_or(0);
    const size_t stored = p_.size() > kHeadBytes ? (p_.size() - kHeadBytes) / 4 : 0;
    return n < stored ? n : stored;
  }

  static std::vector<uint8_t> Build(const float* values, size_t n, uint16_t flags = 0) {
    if (n > 0xFFFF) n = 0xFFFF;
    auto b = NewPayload(kHeadBytes + 4 * n, kTypeId, flags);
    StoreLE16(b.data() + 4, static_cast<uint16_t>(n));
    StoreLE16(b.data() + 6, static_cast<uint16_t>(n));
    for (size_t k = 0; k < n; ++k) StoreLEFloat(b.data() + kHeadBytes + 4 * k, values[k]);
    return b;
  }
  static std::vector<uint8_t> Build(const std::vector<float>& values, uint16_t flags = 0) {
    return Build(values.data(), values.size(), flags);
  }
  // The stored copy with value k replaced (k below the count and inside the stored length).
  static std::optional<std::vector<uint8_t>> WithValue(ByteView stored, size_t k, float v) {
    if (k >= KivoFloatArray(stored).count().value_or(0)) return std::nullopt;
    return WithField(stored, [&](PayloadCopy& c) { return c.PutF32(kHeadBytes + 4 * k, v); });
  }
};

}  // namespace kivo
