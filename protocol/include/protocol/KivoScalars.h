#pragma once
// Scalar properties: `KivoBool` (8 bytes), `KivoInt` and `KivoFloat` (20 bytes each).
#include <type_traits>

#include "protocol/KivoProperty.h"

namespace kivo {

// A switch: value byte at 4, 0 false and nonzero true.
class KivoBool : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoBool);
  static constexpr size_t kLength = 8;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> value() const { return p_.U8(4); }
  std::optional<bool> IsTrue() const {
    const auto v = value();
    if (!v) return std::nullopt;
    return *v != 0;
  }

  // 01 03 00 00, value (0 or 1), 00 00 00.
  static std::vector<uint8_t> Build(bool value, uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    b[4] = value ? 1 : 0;
    return b;
  }
  static std::optional<std::vector<uint8_t>> WithValue(ByteView stored, bool value) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU8(4, value ? 1 : 0); });
  }
};

// Shared layout of `KivoInt` and `KivoFloat`: value, minimum, maximum, 4 bytes not interpreted.
template <typename T, uint8_t TypeIdV>
class KivoScalar : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeIdV;
  static constexpr size_t kLength = 20;
  using KivoProperty::KivoProperty;

  std::optional<T> value() const { return Get(4); }
  std::optional<T> minimum() const { return Get(8); }
  std::optional<T> maximum() const { return Get(12); }

  static std::vector<uint8_t> Build(T value, T minimum = T{}, T maximum = T{},
                                    uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    Put(b.data() + 4, value);
    Put(b.data() + 8, minimum);
    Put(b.data() + 12, maximum);
    return b;
  }
  // The stored copy with its value replaced; minimum, maximum and the rest go back as received.
  static std::optional<std::vector<uint8_t>> WithValue(ByteView stored, T value) {
    return WithField(stored, [&](PayloadCopy& c) { return PutInto(c, 4, value); });
  }

 private:
  std::optional<T> Get(size_t off) const {
    if constexpr (std::is_same<T, float>::value) {
      return p_.F32(off);
    } else {
      return p_.U32(off);
    }
  }
  static void Put(uint8_t* p, T v) {
    if constexpr (std::is_same<T, float>::value) {
      StoreLEFloat(p, v);
    } else {
      StoreLE32(p, v);
    }
  }
  static bool PutInto(PayloadCopy& c, size_t off, T v) {
    if constexpr (std::is_same<T, float>::value) {
      return c.PutF32(off, v);
    } else {
      return c.PutU32(off, v);
    }
  }
};

// An unsigned 32-bit setting (the digital-output word is the one the system builds).
class KivoInt : public KivoScalar<uint32_t, TypeByte(KivoTypeId::KivoInt)> {
 public:
  using KivoScalar::KivoScalar;
};

// A single-precision setting (fast-settle durations and others).
class KivoFloat : public KivoScalar<float, TypeByte(KivoTypeId::KivoFloat)> {
 public:
  using KivoScalar::KivoScalar;
};

}  // namespace kivo
