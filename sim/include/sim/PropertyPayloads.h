#pragma once
// Builders of the property payloads the simulated instrument publishes: each returns the
// payload bytes (property header included) at the length the instrument reports them,
// a whole number of 32-bit words, unset bytes zero.
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::sim {

using Bytes = std::vector<uint8_t>;

// Property type ids the instrument publishes.
enum PropertyType : uint8_t {
  kTypeBlockDesc = 1,
  kTypeModuleScopeDesc = 2,
  kTypeBool = 3,
  kTypeInt = 4,
  kTypeFloat = 5,
  kTypeComboBox = 7,
  kTypeModuleDesc = 9,
  kTypeProcessorDesc = 12,
  kTypePhysicalChannelDesc = 14,
  kTypeSignalDesc = 17,
  kTypeOutputStreamDesc = 18,
  kTypeOperatorDesc = 20,
  kTypeRecordingTrialDesc = 21,
  kTypeComboBoxItem = 23,
  kTypeWordArray = 24,
  kTypeSosFilterDesc = 26,
  kTypeFloatArray = 29,
  kTypeTransceiverCommand = 32,
};

// Stream types of output stream descriptors.
enum DescStreamType : uint8_t {
  kDescContinuous = 1,
  kDescSegment = 2,
  kDescLegacyDigital = 6,
  kDescFloat = 8,
};

constexpr size_t kModuleDescBytes = 344;
constexpr size_t kComboBoxBytes = 140;
constexpr size_t kTrialDescriptorBytes = 874;
constexpr uint16_t kNotOfferedFlags = 0x0004;

struct ModuleDescFields {
  uint8_t module = 0;
  uint16_t location = 0;
  uint16_t kind = 0;
  uint16_t blockBound = 0;
  uint16_t propertyCount = 1;
  std::string label;
  std::string version;
  std::string frontEndVersion;
};

struct SosSection {
  float b0, b1, a1, a2;
};

Bytes ModuleDescPayload(const ModuleDescFields& f);
Bytes ProcessorDescPayload(uint16_t moduleCount, const std::string& model, const std::string& serial);
Bytes BlockDescPayload(uint8_t elementType, uint16_t first, uint16_t count, const std::string& name);
Bytes ModuleScopeDescPayload(uint8_t describedType, uint16_t id, uint16_t count, const std::string& name);
Bytes BoolPayload(bool value);
Bytes IntPayload(uint32_t value, uint32_t min, uint32_t max);
Bytes FloatPayload(float value, float min, float max);
Bytes ComboBoxPayload(uint16_t selection, uint16_t firstItem, uint16_t itemCount, uint16_t flags = 0);
Bytes ComboBoxItemPayload(uint16_t associatedId, const std::string& label);
Bytes WordArrayPayload(const std::vector<uint16_t>& words, uint16_t f0 = 0, uint16_t f1 = 0,
                       uint16_t f2 = 0, uint16_t f3 = 0);
Bytes FloatArrayPayload(const std::vector<float>& values);
Bytes SosFilterDescPayload(const std::string& label, float center, float low, float high,
                           const std::vector<SosSection>& sections);
Bytes PhysicalChannelDescPayload(uint8_t port, uint8_t frontEnd, uint16_t channel, float statusFactor,
                                 const std::string& label, uint16_t flags = 0);
Bytes SignalDescPayload(uint16_t physicalChannelId, uint16_t enableId);
Bytes OutputStreamDescPayload(uint8_t streamType, uint8_t period, uint16_t firstSignal,
                              uint16_t channels, float conversion, const std::string& label,
                              const std::string& name, uint16_t flags = 0);
Bytes TransceiverCommandPayload();
Bytes OperatorDescPayload(const std::string& name);
Bytes RecordingTrialDescPayload(uint32_t status, const std::string& fileBase);
Bytes ErrorMessagePayload(uint32_t level, uint32_t number, uint8_t origin1, uint8_t origin2,
                          uint8_t origin3, const std::string& text);

// A configuration packet from processor 1 of `module`: header (`stream` 0) and payload.
Bytes ConfigPacketBytes(uint8_t module, uint8_t propertyModule, uint16_t propertyId, uint32_t time,
                        const Bytes& payload, uint8_t processor = 1, uint8_t propertyProcessor = 1);

}  // namespace kivo::sim
