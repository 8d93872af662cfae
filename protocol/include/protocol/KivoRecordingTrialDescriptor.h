#pragma once
// `KivoRecordingTrialDescriptor` (874 bytes): the recording state and file name of a
// Lorvel operator, read from and written back to the operator.
#include "protocol/KivoEnums.h"
#include "protocol/KivoProperty.h"

namespace kivo {

class KivoRecordingTrialDescriptor : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoRecordingTrialDescriptor);
  static constexpr size_t kLength = 874;
  static constexpr size_t kFileNameOffset = 106;
  static constexpr size_t kFileNameBytes = 768;
  using KivoProperty::KivoProperty;

  std::optional<uint32_t> autoStopTime() const { return p_.U32(16); }
  std::optional<uint32_t> autoIncrement() const { return p_.U32(32); }  // 1 on, 0 off
  std::optional<uint32_t> incrementNumber() const { return p_.U32(36); }
  std::optional<uint32_t> status() const { return p_.U32(50); }
  std::optional<uint32_t> startWord() const { return p_.U32(62); }  // zeroed to ask a start
  std::string fileNameBase() const { return p_.Text(kFileNameOffset, kFileNameBytes); }
  // "stopped" ... "unpause requested"; nullptr when the status is absent, 0 or above 7.
  const char* StatusText() const {
    const auto s = status();
    return s ? KivoRecordingStatusText(*s) : nullptr;
  }

  struct Fields {
    uint32_t autoStopTime = 0;
    uint32_t autoIncrement = 0;
    uint32_t incrementNumber = 0;
    uint32_t status = 0;
    uint32_t startWord = 0;
    std::string fileNameBase;  // at most 767 characters are written
    uint16_t flags = 0;
  };
  static std::vector<uint8_t> Build(const Fields& f) {
    auto b = NewPayload(kLength, kTypeId, f.flags);
    StoreLE32(&b[16], f.autoStopTime);
    StoreLE32(&b[32], f.autoIncrement);
    StoreLE32(&b[36], f.incrementNumber);
    StoreLE32(&b[50], f.status);
    StoreLE32(&b[62], f.startWord);
    PutTextField(b, kFileNameOffset, kFileNameBytes, f.fileNameBase);
    return b;
  }

  // Copy-modify-write of a received descriptor; nothing when the stored copy is too short.
  static std::optional<std::vector<uint8_t>> WithStatus(ByteView stored, uint32_t status) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU32(50, status); });
  }
  // The start request: status 5 and the word at 62 cleared, everything else as received.
  static std::optional<std::vector<uint8_t>> WithStartRequest(ByteView stored) {
    return WithField(stored, [&](PayloadCopy& c) {
      return c.PutU32(62, 0) && c.PutU32(50, kRecordingStartRequested);
    });
  }
  // The file name base replaced; at most `maxChars` characters of `name` are written and
  // the rest of the 768-byte field is zeroed.
  static std::optional<std::vector<uint8_t>> WithFileNameBase(ByteView stored,
                                                              const std::string& name,
                                                              size_t maxChars = kFileNameBytes - 1) {
    if (!stored.Has(kFileNameOffset, 1)) return std::nullopt;
    PayloadCopy c(stored);
    c.PutText(kFileNameOffset, kFileNameBytes, name.substr(0, maxChars));
    return c.Take();
  }
  static std::optional<std::vector<uint8_t>> WithAutoStopTime(ByteView stored, uint32_t v) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU32(16, v); });
  }
  static std::optional<std::vector<uint8_t>> WithAutoIncrement(ByteView stored, uint32_t v) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU32(32, v); });
  }
  static std::optional<std::vector<uint8_t>> WithIncrementNumber(ByteView stored, uint32_t v) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU32(36, v); });
  }
};

}  // namespace kivo
