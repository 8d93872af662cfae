#include "sim/PropertyPayloads.h"

#include <algorithm>
#include <cstring>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

namespace kivo::sim {
namespace {

size_t RoundWords(size_t n) { return (n + 3) & ~size_t{3}; }

Bytes Make(size_t length, uint8_t type, uint16_t flags = 0) {
  Bytes b(RoundWords(length), 0);
  b[0] = 1;
  b[1] = type;
  StoreLE16(&b[2], flags);
  return b;
}

// Copies text into a fixed field, always leaving room for the terminating NUL.
void PutText(Bytes& b, size_t off, size_t width, const std::string& text) {
  const size_t n = std::min(text.size(), width - 1);
  std::memcpy(&b[off], text.data(), n);
}

}  // namespace

Bytes ModuleDescPayload(const ModuleDescFields& f) {
  Bytes b = Make(kModuleDescBytes, kTypeModuleDesc);
  b[4] = static_cast<uint8_t>(f.module + 1);
  StoreLE16(&b[6], f.location);
  StoreLE16(&b[10], f.kind);
  StoreLE16(&b[12], f.blockBound);
  StoreLE16(&b[14], f.propertyCount);
  PutText(b, 152, 128, f.label);
  PutText(b, 280, 16, f.version);
  PutText(b, 296, 48, f.frontEndVersion);
  return b;
}

Bytes ProcessorDescPayload(uint16_t moduleCount, const std::string& model, const std::string& serial) {
  Bytes b = Make(264 + 32, kTypeProcessorDesc);
  StoreLE16(&b[6], moduleCount);
  PutText(b, 136, 128, model);
  PutText(b, 264, 32, serial);
  return b;
}

Bytes BlockDescPayload(uint8_t elementType, uint16_t first, uint16_t count, const std::string& name) {
  Bytes b = Make(20 + name.size() + 1, kTypeBlockDesc);
  b[5] = elementType;
  StoreLE16(&b[6], count);
  StoreLE16(&b[8], first);
  std::memcpy(&b[20], name.data(), name.size());
  return b;
}

Bytes ModuleScopeDescPayload(uint8_t describedType, uint16_t id, uint16_t count, const std::string& name) {
  Bytes b = Make(12 + name.size() + 1, kTypeModuleScopeDesc);
  b[5] = describedType;
  StoreLE16(&b[6], count);
  StoreLE16(&b[8], id);
  std::memcpy(&b[12], name.data(), name.size());
  return b;
}

Bytes BoolPayload(bool value) {
  Bytes b = Make(8, kTypeBool);
  b[4] = value ? 1 : 0;
  return b;
}

Bytes IntPayload(uint32_t value, uint32_t min, uint32_t max) {
  Bytes b = Make(20, kTypeInt);
  StoreLE32(&b[4], value);
  StoreLE32(&b[8], min);
  StoreLE32(&b[12], max);
  return b;
}

Bytes FloatPayload(float value, float min, float max) {
  Bytes b = Make(20, kTypeFloat);
  StoreLEFloat(&b[4], value);
  StoreLEFloat(&b[8], min);
  StoreLEFloat(&b[12], max);
  return b;
}

Bytes ComboBoxPayload(uint16_t selection, uint16_t firstItem, uint16_t itemCount, uint16_t flags) {
  Bytes b = Make(kComboBoxBytes, kTypeComboBox, flags);
  StoreLE16(&b[4], selection);
  StoreLE16(&b[8], firstItem);
  StoreLE16(&b[10], itemCount);
  return b;
}

Bytes ComboBoxItemPayload(uint16_t associatedId, const std::string& label) {
  Bytes b = Make(12 + 128, kTypeComboBoxItem);
  StoreLE16(&b[6], associatedId);
  PutText(b, 12, 128, label);
  return b;
}

Bytes WordArrayPayload(const std::vector<uint16_t>& words, uint16_t f0, uint16_t f1, uint16_t f2,
                       uint16_t f3) {
  Bytes b = Make(16 + 2 * words.size(), kTypeWordArray);
  StoreLE16(&b[4], static_cast<uint16_t>(words.size()));
  StoreLE16(&b[6], static_cast<uint16_t>(words.size()));
  StoreLE16(&b[8], f0);
  StoreLE16(&b[10], f1);
  StoreLE16(&b[12], f2);
  StoreLE16(&b[14], f3);
  for (size_t i = 0; i < words.size(); ++i) StoreLE16(&b[16 + 2 * i], words[i]);
  return b;
}

Bytes FloatArrayPayload(const std::vector<float>& values) {
  Bytes b = Make(20 + 4 * values.size(), kTypeFloatArray);
  StoreLE16(&b[4], static_cast<uint16_t>(values.size()));
  StoreLE16(&b[6], static_cast<uint16_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) StoreLEFloat(&b[20 + 4 * i], values[i]);
  return b;
}

Bytes SosFilterDescPayload(const std::string& label, float center, float low, float high,
                           const std::vector<SosSection>& sections) {
  const size_t s = sections.size();
  Bytes b = Make(152 + 20 * s, kTypeSosFilterDesc);
  PutText(b, 4, 128, label);
  StoreLEFloat(&b[132], center);
  StoreLEFloat(&b[136], low);
  StoreLEFloat(&b[140], high);
  b[146] = low > 0 ? static_cast<uint8_t>(2 * s) : 0;
  b[148] = high > 0 ? static_cast<uint8_t>(2 * s) : 0;
  b[150] = 6;
  b[151] = static_cast<uint8_t>(s);
  for (size_t j = 0; j < s; ++j) {
    StoreLEFloat(&b[152 + 16 * j], sections[j].b0);
    StoreLEFloat(&b[156 + 16 * j], sections[j].b1);
    StoreLEFloat(&b[160 + 16 * j], sections[j].a1);
    StoreLEFloat(&b[164 + 16 * j], sections[j].a2);
  }
  return b;
}

Bytes PhysicalChannelDescPayload(uint8_t port, uint8_t frontEnd, uint16_t channel, float statusFactor,
                                 const std::string& label, uint16_t flags) {
  Bytes b = Make(32 + 16, kTypePhysicalChannelDesc, flags);
  b[5] = port;
  b[6] = frontEnd;
  StoreLE16(&b[8], channel);
  StoreLEFloat(&b[20], statusFactor);
  PutText(b, 32, 16, label);
  return b;
}

Bytes SignalDescPayload(uint16_t physicalChannelId, uint16_t enableId) {
  Bytes b = Make(12, kTypeSignalDesc);
  StoreLE16(&b[4], physicalChannelId);
  StoreLE16(&b[8], enableId);
  return b;
}

Bytes OutputStreamDescPayload(uint8_t streamType, uint8_t period, uint16_t firstSignal,
                              uint16_t channels, float conversion, const std::string& label,
                              const std::string& name, uint16_t flags) {
  Bytes b = Make(148 + 16, kTypeOutputStreamDesc, flags);
  b[4] = streamType;
  b[5] = period;
  StoreLE16(&b[6], firstSignal);
  StoreLE16(&b[8], channels);
  StoreLEFloat(&b[12], conversion);
  PutText(b, 20, 128, label);
  PutText(b, 148, 16, name);
  return b;
}

Bytes TransceiverCommandPayload() {
  Bytes b = Make(8 + 64, kTypeTransceiverCommand);
  StoreLE16(&b[6], 32);
  return b;
}

Bytes OperatorDescPayload(const std::string& name) {
  Bytes b = Make(4 + 64, kTypeOperatorDesc);
  PutText(b, 4, 64, name);
  return b;
}

Bytes RecordingTrialDescPayload(uint32_t status, const std::string& fileBase) {
  Bytes b = Make(kTrialDescriptorBytes, kTypeRecordingTrialDesc);
  StoreLE32(&b[50], status);
  PutText(b, 106, 768, fileBase);
  return b;
}

Bytes ErrorMessagePayload(uint32_t level, uint32_t number, uint8_t origin1, uint8_t origin2,
                          uint8_t origin3, const std::string& text) {
  const size_t len = std::min<size_t>(text.size(), kMaxPacketBytes - kHeaderBytes - 20);
  Bytes b = Make(20 + len, 0);
  StoreLE32(&b[4], level);
  StoreLE32(&b[8], number);
  b[13] = origin1;
  b[14] = origin2;
  b[15] = origin3;
  StoreLE16(&b[18], static_cast<uint16_t>(len));
  std::memcpy(&b[20], text.data(), len);
  return b;
}

Bytes ConfigPacketBytes(uint8_t module, uint8_t propertyModule, uint16_t propertyId, uint32_t time,
                        const Bytes& payload, uint8_t processor, uint8_t propertyProcessor) {
  const size_t payloadBytes = std::min(payload.size(), kMaxPacketBytes - kHeaderBytes);
  const uint32_t words = PacketWords(payloadBytes);
  Bytes p(static_cast<size_t>(words) * 4, 0);
  WriteHeader(p.data(), static_cast<uint8_t>(words), time, propertyProcessor, propertyModule, propertyId);
  p[1] = processor;
  p[2] = module;
  p[3] = 0;
  std::memcpy(&p[kHeaderBytes], payload.data(), payloadBytes);
  return p;
}

}  // namespace kivo::sim
