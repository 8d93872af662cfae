#include "cache/ErrorBuffer.h"

namespace {
// KivoErrorMessage payload offsets.
constexpr size_t kLevel = 4;
constexpr size_t kNumber = 8;
constexpr size_t kOrigin1 = 13;
constexpr size_t kOrigin2 = 14;
constexpr size_t kOrigin3 = 15;
constexpr size_t kTextLength = 18;
constexpr size_t kText = 20;
}  // namespace

ErrorMessage::ErrorMessage(const kivo::ByteView& payload)
    : level(payload.U32(kLevel).value_or(0)),
      number(payload.U32(kNumber).value_or(0)),
      origin1(payload.U8(kOrigin1).value_or(0)),
      origin2(payload.U8(kOrigin2).value_or(0)),
      origin3(payload.U8(kOrigin3).value_or(0)) {
  const kivo::ByteView body = payload.Sub(kText, payload.U16(kTextLength).value_or(0));
  if (!body.empty()) text.assign(reinterpret_cast<const char*>(body.data()), body.size());
}

uint32_t ErrorMessage::GetUID() const {
  // The level's low byte is taken as a signed byte: 0x80 and above set all high bits.
  const auto s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(level & 0xFFu)));
  return s | (number << 12) | (static_cast<uint32_t>(origin1) << 8) |
         (static_cast<uint32_t>(origin2) << 6) | (static_cast<uint32_t>(origin3) << 4);
}
