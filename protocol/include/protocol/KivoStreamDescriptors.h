#pragma once
// Descriptors of what a module streams: `KivoOutputStreamDesc` (one per stream, members of
// the output-stream block), `KivoSignalDesc` (one per channel of a stream) and
// `KivoPhysicalChannelDesc` (one per input channel of a front end).
#include "protocol/KivoProperty.h"

namespace kivo {

class KivoPhysicalChannelDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoPhysicalChannelDesc);
  static constexpr size_t kLabelOffset = 32;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> port() const { return p_.U8(5); }
  std::optional<uint8_t> frontEnd() const { return p_.U8(6); }
  std::optional<uint16_t> channel() const { return p_.U16(8); }
  // Conversion factor of this channel's hardware-status samples.
  std::optional<float> statusFactor() const { return p_.F32(20); }
  std::string label() const { return p_.Text(kLabelOffset, SIZE_MAX); }
  // Flag bit 2 set: the channel is left out of electrode lists.
  bool Excluded() const { return (flags().value_or(0) & kPropertyFlagExcluded) != 0; }

  struct Fields {
    uint8_t port = 0;
    uint8_t frontEnd = 0;
    uint16_t channel = 0;
    float statusFactor = 0;
    std::string label;
    uint16_t flags = 0;
  };
  // 32 + label + NUL bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(const Fields& f);
};

class KivoSignalDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoSignalDesc);
  static constexpr size_t kLength = 12;  // 10 bytes of fields, rounded up to a word
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> physicalChannelId() const { return p_.U16(4); }
  std::optional<uint16_t> enableId() const { return p_.U16(8); }

  static std::vector<uint8_t> Build(uint16_t physicalChannelId, uint16_t enableId,
                                    uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    StoreLE16(b.data() + 4, physicalChannelId);
    StoreLE16(b.data() + 8, enableId);
    return b;
  }
};

class KivoOutputStreamDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoOutputStreamDesc);
  static constexpr size_t kLabelBytes = 128;
  static constexpr size_t kShortNameOffset = 148;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> streamType() const { return p_.U8(4); }
  std::optional<uint8_t> samplePeriod() const { return p_.U8(5); }  // ticks of 30 kHz
  std::optional<uint16_t> firstSignalId() const { return p_.U16(6); }
  std::optional<uint16_t> channelCount() const { return p_.U16(8); }
  std::optional<float> conversionFactor() const { return p_.F32(12); }
  std::string label() const { return p_.Text(20, kLabelBytes); }
  std::string shortName() const { return p_.Text(kShortNameOffset, SIZE_MAX); }
  // Flag bit 2 or 3: the stream is not offered (not listed, selectable or enabled by name).
  bool NotOffered() const { return MaskedByFlags(); }

  struct Fields {
    uint8_t streamType = 0;
    uint8_t samplePeriod = 1;
    uint16_t firstSignalId = 0;
    uint16_t channelCount = 0;
    float conversionFactor = 0;
    std::string label;
    std::string shortName;
    uint16_t flags = 0;
  };
  // 148 + short name + NUL bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(const Fields& f);
};

}  // namespace kivo
