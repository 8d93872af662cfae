#pragma once
// The typed property carried by every configuration packet: a 4-byte property header
// (format byte, type id, flags) followed by the type's fields. `KivoProperty` is the
// read-only view every typed view builds on; `PayloadCopy` is the copy-modify-write buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

namespace kivo {

constexpr size_t kPropertyHeaderBytes = 4;
constexpr uint8_t kPropertyFormat = 1;  // format byte of every property this system builds
// Only flag bits 2 and 3 mean anything to the system: a stream that is not offered, a fixed
// hardware high-pass corner; bit 2 alone keeps a physical channel out of electrode lists.
constexpr uint16_t kPropertyFlagMask = 0x000C;
constexpr uint16_t kPropertyFlagExcluded = 0x0004;

// Type ids (property header byte 1), with the protocol's names.
enum class KivoTypeId : uint8_t {
  Invalid = 0,
  KivoPropertyBlockDesc = 1,
  KivoModuleScopePropertyDesc = 2,
  KivoBool = 3,
  KivoInt = 4,
  KivoFloat = 5,
  KivoString = 6,
  KivoComboBox = 7,
  KivoClockDomainDesc = 8,
  KivoModuleDesc = 9,
  KivoModuleMetaDesc = 10,
  KivoLoadModuleRequest = 11,
  KivoProcessorDesc = 12,
  KivoNetworkDesc = 13,
  KivoPhysicalChannelDesc = 14,
  KivoInputConnectionDesc = 15,
  KivoDerivedSignalSetDesc = 16,
  KivoSignalDesc = 17,
  KivoOutputStreamDesc = 18,
  KivoPropertyBlock = 19,
  KivoOperatorDescriptor = 20,
  KivoRecordingTrialDescriptor = 21,
  KivoSignalSelectionDescriptor = 22,
  KivoComboBoxItem = 23,
  KivoWordArray = 24,
  KivoCountdownTimer = 25,
  KivoSosFilterDesc = 26,
  KivoHoopSortSetDesc = 27,
  KivoTemplateSortEntryDesc = 28,
  KivoFloatArray = 29,
  KivoIntArray = 30,
  TransceiverCommand = 32,  // the implant transceiver command property; no protocol type name
};

constexpr uint8_t TypeByte(KivoTypeId id) { return static_cast<uint8_t>(id); }

// The type's name ("KivoBool", ...); "INVALID TYPE" for 0 and for ids outside the table,
// "Transceiver Command" for 32.
const char* KivoTypeText(uint32_t typeId);
// True for the ids of the table (0..30 and 32); other ids are stored and otherwise ignored.
bool IsKnownKivoType(uint32_t typeId);

// Writes a property header (format 1) into `out` (at least 4 bytes).
inline void WritePropertyHeader(uint8_t* out, uint8_t typeId, uint16_t flags = 0) {
  out[0] = kPropertyFormat;
  out[1] = typeId;
  StoreLE16(out + 2, flags);
}

// Rounds a byte count up to the next whole 32-bit word.
constexpr size_t RoundUpToWord(size_t bytes) { return (bytes + 3) / 4 * 4; }

// Read-only view of a stored or received property payload (pointer and stored length).
class KivoProperty {
 public:
  KivoProperty() = default;
  explicit KivoProperty(ByteView payload) : p_(payload) {}

  ByteView Bytes() const { return p_; }
  size_t Length() const { return p_.size(); }

  std::optional<uint8_t> format() const { return p_.U8(0); }
  std::optional<uint8_t> type() const { return p_.U8(1); }
  std::optional<uint16_t> flags() const { return p_.U16(2); }

  // A stored copy whose type byte is 0 (or that has none) counts as blanked.
  bool IsBlank() const { return type().value_or(0) == 0; }
  bool HasType(uint8_t typeId) const { return type() == typeId; }
  bool HasType(KivoTypeId typeId) const { return HasType(TypeByte(typeId)); }
  // Either of flag bits 2 and 3 set (stream not offered / corner fixed).
  bool MaskedByFlags() const { return (flags().value_or(0) & kPropertyFlagMask) != 0; }

 protected:
  ByteView p_;
};

// A payload built from zero: `length` zero bytes with the header (1, type, flags) in front.
inline std::vector<uint8_t> NewPayload(size_t length, uint8_t typeId, uint16_t flags = 0) {
  std::vector<uint8_t> bytes(length < kPropertyHeaderBytes ? kPropertyHeaderBytes : length, 0);
  WritePropertyHeader(bytes.data(), typeId, flags);
  return bytes;
}

// Copies `text` into the field [off, off + width) of `bytes`: at most width - 1 characters,
// so the field always ends in NUL; the rest of the field is zeroed. Stops at the buffer end.
inline void PutTextField(std::vector<uint8_t>& bytes, size_t off, size_t width,
                         const std::string& text) {
  if (off >= bytes.size() || width == 0) return;
  const size_t field = bytes.size() - off < width ? bytes.size() - off : width;
  const size_t n = text.size() < field - 1 ? text.size() : field - 1;
  std::memcpy(bytes.data() + off, text.data(), n);
  std::memset(bytes.data() + off + n, 0, field - n);
}

// A copy of a stored payload, byte for byte and with its stored length, in which single
// fields are changed; every byte not written goes back as received. A write that would
// fall past the stored length changes nothing and answers false.
class PayloadCopy {
 public:
  explicit PayloadCopy(ByteView stored) : bytes_(stored.data(), stored.data() + stored.size()) {}

  bool PutU8(size_t off, uint8_t v) {
    if (!Fits(off, 1)) return false;
    bytes_[off] = v;
    return true;
  }
  bool PutU16(size_t off, uint16_t v) {
    if (!Fits(off, 2)) return false;
    StoreLE16(bytes_.data() + off, v);
    return true;
  }
  bool PutU32(size_t off, uint32_t v) {
    if (!Fits(off, 4)) return false;
    StoreLE32(bytes_.data() + off, v);
    return true;
  }
  bool PutF32(size_t off, float v) {
    if (!Fits(off, 4)) return false;
    StoreLEFloat(bytes_.data() + off, v);
    return true;
  }
  // Replaces the text field [off, off + width) (clipped to the stored length).
  bool PutText(size_t off, size_t width, const std::string& text) {
    if (off >= bytes_.size()) return false;
    PutTextField(bytes_, off, width, text);
    return true;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  bool Fits(size_t off, size_t width) const {
    return off <= bytes_.size() && width <= bytes_.size() - off;
  }
  std::vector<uint8_t> bytes_;
};

// Copy-modify-write of one numeric field: the stored copy with the field replaced, or
// nothing when the stored length does not reach the field.
template <typename Put>
std::optional<std::vector<uint8_t>> WithField(ByteView stored, Put put) {
  PayloadCopy copy(stored);
  if (!put(copy)) return std::nullopt;
  return copy.Take();
}

// A configuration packet: the packet header plus one typed property as payload.
class KivoConfigPacket : public KivoPacket {
 public:
  KivoConfigPacket() = default;
  explicit KivoConfigPacket(const KivoPacket& packet) : KivoPacket(packet) {}
  KivoConfigPacket(const uint8_t* data, size_t len) : KivoPacket(data, len) {}

  KivoProperty Property() const { return KivoProperty(Payload()); }
  // The payload's type byte (packet byte 13); 0 for a bare request.
  uint8_t propertyType() const { return Property().type().value_or(0); }
};

// Writes a whole packet: header (bytes 1-3 as given) and payload, padded with zero to a
// whole word. Answers the packet length (size x 4), or 0 when `cap` is too small or the
// packet would pass 255 words.
size_t WritePacket(uint8_t* out, size_t cap, uint8_t processor, uint8_t module, uint8_t stream,
                   uint32_t time, uint8_t byte8, uint8_t byte9, uint16_t bytes10to11,
                   ByteView payload);

// A configuration packet as the instrument reports a property: processor 1, `module`,
// stream 0, addressed to (1, module, propertyId). Empty when the payload is too long.
std::vector<uint8_t> BuildPropertyReport(uint8_t module, uint16_t propertyId, uint32_t time,
                                         ByteView payload);

}  // namespace kivo
