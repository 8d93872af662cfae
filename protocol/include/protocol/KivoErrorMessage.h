#pragma once
// `KivoErrorMessage` (20 + L bytes): an error or warning the instrument reports as
// property 0xFFFE of module 0.
#include "protocol/KivoProperty.h"

namespace kivo {

class KivoErrorMessage : public KivoProperty {
 public:
  static constexpr size_t kTextOffset = 20;
  using KivoProperty::KivoProperty;

  std::optional<uint32_t> level() const { return p_.U32(4); }
  std::optional<uint32_t> number() const { return p_.U32(8); }
  std::optional<uint8_t> origin1() const { return p_.U8(13); }
  std::optional<uint8_t> origin2() const { return p_.U8(14); }
  std::optional<uint8_t> origin3() const { return p_.U8(15); }
  std::optional<uint16_t> textLength() const { return p_.U16(18); }  // L
  // Levels 6 and 7 are errors, every other level a warning.
  std::optional<bool> IsError() const {
    const auto l = level();
    if (!l) return std::nullopt;
    return *l == 6 || *l == 7;
  }
  // The L text bytes at 20, not NUL-terminated on the wire: clipped to the stored payload
  // and ended early at a NUL byte.
  std::string text() const { return p_.Text(kTextOffset, textLength().value_or(0)); }
  // The same L bytes as they are stored, NUL bytes included, clipped to the stored payload;
  // empty when L is absent.
  ByteView textBytes() const { return p_.Sub(kTextOffset, textLength().value_or(0)); }

  struct Fields {
    uint32_t level = 0;
    uint32_t number = 0;
    uint8_t origin1 = 0;
    uint8_t origin2 = 0;
    uint8_t origin3 = 0;
    std::string text;  // at most 0xFFFF bytes
    uint8_t typeId = 0;  // the message is recognised by its address, not by this byte
    uint16_t flags = 0;
  };
  // 20 + L bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(const Fields& f) {
    const size_t len = f.text.size() < 0xFFFF ? f.text.size() : 0xFFFF;
    auto b = NewPayload(RoundUpToWord(kTextOffset + len), f.typeId, f.flags);
    StoreLE32(&b[4], f.level);
    StoreLE32(&b[8], f.number);
    b[13] = f.origin1;
    b[14] = f.origin2;
    b[15] = f.origin3;
    StoreLE16(&b[18], static_cast<uint16_t>(len));
    if (len) std::memcpy(&b[kTextOffset], f.text.data(), len);
    return b;
  }
};

}  // namespace kivo
