#pragma once
// Descriptors of a module's structure: `KivoModuleDesc` (property 0 of every module),
// `KivoPropertyBlockDesc` (runs of properties of one type), `KivoModuleScopePropertyDesc`
// (named settings) and the instrument's `KivoProcessorDesc` (property 5 of module 0).
#include "protocol/KivoProperty.h"

namespace kivo {

// A contiguous run of properties of one type: element type, count, first id, block name.
class KivoPropertyBlockDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoPropertyBlockDesc);
  static constexpr size_t kNameOffset = 20;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> elementType() const { return p_.U8(5); }
  std::optional<uint16_t> count() const { return p_.U16(6); }
  std::optional<uint16_t> firstId() const { return p_.U16(8); }
  // The block name runs to its NUL or the end of the payload.
  std::string name() const { return p_.Text(kNameOffset, SIZE_MAX); }

  // 20 + name + NUL bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(uint8_t elementType, uint16_t count, uint16_t firstId,
                                    const std::string& name = {}, uint16_t flags = 0);
};

// One named property (or a short run) of the module: described type, count, id, name.
class KivoModuleScopePropertyDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoModuleScopePropertyDesc);
  static constexpr size_t kNameOffset = 12;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> describedType() const { return p_.U8(5); }
  std::optional<uint16_t> count() const { return p_.U16(6); }
  std::optional<uint16_t> describedId() const { return p_.U16(8); }
  std::string name() const { return p_.Text(kNameOffset, SIZE_MAX); }

  // 12 + name + NUL bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(uint8_t describedType, uint16_t describedId,
                                    const std::string& name, uint16_t count = 1,
                                    uint16_t flags = 0);
};

// Property 0 of every module: who the module is and how many properties it has.
class KivoModuleDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoModuleDesc);
  static constexpr size_t kLength = 344;
  static constexpr size_t kLabelBytes = 128;
  static constexpr size_t kVersionBytes = 16;
  static constexpr size_t kFrontEndVersionBytes = 48;
  using KivoProperty::KivoProperty;

  std::optional<uint8_t> moduleNumberPlusOne() const { return p_.U8(4); }
  std::optional<uint16_t> locationCode() const { return p_.U16(6); }
  std::optional<uint16_t> kind() const { return p_.U16(10); }
  std::optional<uint16_t> blockBound() const { return p_.U16(12); }     // B
  std::optional<uint16_t> propertyCount() const { return p_.U16(14); }  // N
  std::string label() const { return p_.Text(152, kLabelBytes); }
  std::string version() const { return p_.Text(280, kVersionBytes); }
  std::string frontEndVersion() const { return p_.Text(296, kFrontEndVersionBytes); }

  struct Fields {
    uint8_t moduleNumberPlusOne = 0;
    uint16_t locationCode = 0;
    uint16_t kind = 0;
    uint16_t blockBound = 0;
    uint16_t propertyCount = 1;
    std::string label;
    std::string version;
    std::string frontEndVersion;
    uint16_t flags = 0;
  };
  static std::vector<uint8_t> Build(const Fields& f);  // 344 bytes
};

// The instrument's processor: how many modules it has besides module 0, model and serial.
class KivoProcessorDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoProcessorDesc);
  static constexpr size_t kModelNameBytes = 128;
  static constexpr size_t kSerialOffset = 264;
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> moduleCount() const { return p_.U16(6); }  // besides module 0
  std::string modelName() const { return p_.Text(136, kModelNameBytes); }
  std::string serialNumber() const { return p_.Text(kSerialOffset, SIZE_MAX); }

  // 264 + serial + NUL bytes, rounded up to a whole word.
  static std::vector<uint8_t> Build(uint16_t moduleCount, const std::string& modelName,
                                    const std::string& serialNumber, uint16_t flags = 0);
};

}  // namespace kivo
