#pragma once
// The Kivo packet: a 12-byte little-endian header followed by a payload, the whole a
// whole number of 32-bit words. A KivoPacket is a read-only view of received bytes.
#include <cstddef>
#include <cstdint>

#include "protocol/ByteView.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoInstrumentLayout.h"

namespace kivo {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxPacketBytes = 255 * 4;  // `size` is one byte of words

// Addressing values.
constexpr uint8_t kInstrumentProcessor = 1;
constexpr uint8_t kAllProcessors = 255;
constexpr uint8_t kTrialDescriptorProcessor = 150;
constexpr uint8_t kAllModules = 255;
constexpr uint16_t kAllProperties = 0xFFFF;
constexpr uint16_t kTrialDescriptorProperty = 0x7FFF;
constexpr uint16_t kErrorMessageProperty = 0xFFFE;
constexpr uint8_t kFirstOperatorId = 128;  // operator targets are 128..254
constexpr uint8_t kLastOperatorId = 254;

// Stream types of data packets (header byte 8) are `KivoStreamType` (KivoEnums.h):
// kStreamContinuous 1, kStreamSegment 2, kStreamDigitalEvent 6.

// size = ceiling((payload bytes + 12) / 4). The single-precision form equals the exact
// integer ceiling for every length a packet can have; the integer form is used.
constexpr uint32_t PacketWords(size_t payloadBytes) {
  return static_cast<uint32_t>((payloadBytes + kHeaderBytes + 3) / 4);
}

class KivoPacket {
 public:
  KivoPacket() = default;
  // `bytes` must hold at least the header; the view is clipped to size x 4.
  explicit KivoPacket(ByteView bytes) : bytes_(bytes) {
    if (bytes_.Has(0, 1)) bytes_ = bytes_.Sub(0, static_cast<size_t>(bytes_.data()[0]) * 4);
  }
  KivoPacket(const uint8_t* data, size_t len) : KivoPacket(ByteView(data, len)) {}

  bool Valid() const { return bytes_.size() >= kHeaderBytes; }
  ByteView Bytes() const { return bytes_; }
  size_t ByteLength() const { return bytes_.size(); }

  uint8_t size() const { return Byte(0); }
  uint8_t processor() const { return Byte(1); }
  uint8_t module() const { return Byte(2); }
  uint8_t stream() const { return Byte(3); }
  uint32_t time() const { return bytes_.U32(4).value_or(0); }
  uint8_t propertyProcessor() const { return Byte(8); }
  uint8_t streamType() const { return Byte(8); }
  uint8_t propertyModule() const { return Byte(9); }
  uint16_t propertyId() const { return bytes_.U16(10).value_or(0); }

  bool IsConfig() const { return stream() == 0; }
  bool IsErrorMessage() const {
    return processor() == kInstrumentProcessor && IsConfig() && propertyModule() == 0 &&
           propertyId() == kErrorMessageProperty;
  }
  // The payload: everything after the header, up to size x 4 bytes.
  ByteView Payload() const { return bytes_.Sub(kHeaderBytes); }

 private:
  uint8_t Byte(size_t off) const { return bytes_.U8(off).value_or(0); }
  ByteView bytes_;
};

// Writes a header into `out` (at least 12 bytes).
inline void WriteHeader(uint8_t* out, uint8_t sizeWords, uint32_t time, uint8_t propertyProcessor,
                        uint8_t propertyModule, uint16_t propertyId) {
  out[0] = sizeWords;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  StoreLE32(out + 4, time);
  out[8] = propertyProcessor;
  out[9] = propertyModule;
  StoreLE16(out + 10, propertyId);
}

}  // namespace kivo
