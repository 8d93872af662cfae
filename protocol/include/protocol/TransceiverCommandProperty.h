#pragma once
// The implant transceiver's "Transceiver Command" property (type id 32, no protocol type
// name): the command register word and up to 32 data words.
#include "protocol/KivoProperty.h"

namespace kivo {

class TransceiverCommandProperty : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::TransceiverCommand);
  static constexpr size_t kDataOffset = 8;
  static constexpr size_t kDataWords = 32;
  static constexpr size_t kLength = kDataOffset + 2 * kDataWords;  // 72
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> commandWord() const { return p_.U16(4); }
  std::optional<uint16_t> count() const { return p_.U16(6); }  // data words reported
  std::optional<uint16_t> word(size_t k) const {
    if (k >= count().value_or(0)) return std::nullopt;
    return p_.U16(kDataOffset + 2 * k);
  }

  // Command word, count 32 and the data block: the given words, zero after them.
  static std::vector<uint8_t> Build(uint16_t commandWord, const uint16_t* words, size_t n,
                                    uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    StoreLE16(b.data() + 4, commandWord);
    StoreLE16(b.data() + 6, static_cast<uint16_t>(kDataWords));
    for (size_t k = 0; k < n && k < kDataWords; ++k) StoreLE16(b.data() + kDataOffset + 2 * k, words[k]);
    return b;
  }
};

}  // namespace kivo
