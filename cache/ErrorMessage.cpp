#include "cache/ErrorBuffer.h"

ErrorMessage::ErrorMessage(const kivo::ByteView& payload) {
  const kivo::KivoErrorMessage message(payload);
  level = message.level().value_or(0);
  number = message.number().value_or(0);
  origin1 = message.origin1().value_or(0);
  origin2 = message.origin2().value_or(0);
  origin3 = message.origin3().value_or(0);
  // The text is the L bytes as received, NUL bytes included.
  const kivo::ByteView body = message.textBytes();
  if (!body.empty()) text.assign(reinterpret_cast<const char*>(body.data()), body.size());
}

uint32_t ErrorMessage::GetUID() const {
  // The level's low byte is taken as a signed byte: 0x80 and above set all high bits.
  const auto s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(level & 0xFFu)));
  return s | (number << 12) | (static_cast<uint32_t>(origin1) << 8) |
         (static_cast<uint32_t>(origin2) << 6) | (static_cast<uint32_t>(origin3) << 4);
}
