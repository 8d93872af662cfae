/*
 * Names property types for display and frames packets: WritePacket sizes a packet in 32-bit words,
 * fills its header and zero-pads after the payload, and BuildPropertyReport uses it to make a
 * property report from the instrument processor, returned in a vector trimmed to the written
 * length.
 */
#include "protocol/KivoProperty.h"

namespace kivo {

const char* KivoTypeText(uint32_t typeId) {
  static const char* const kNames[] = {
      "INVALID TYPE",
      "KivoPropertyBlockDesc",
      "KivoModuleScopePropertyDesc",
      "KivoBool",
      "KivoInt",
      "KivoFloat",
      "KivoString",
      "KivoComboBox",
      "KivoClockDomainDesc",
      "KivoModuleDesc",
      "KivoModuleMetaDesc",
      "KivoLoadModuleRequest",
      "KivoProcessorDesc",
      "KivoNetworkDesc",
      "KivoPhysicalChannelDesc",
      "KivoInputConnectionDesc",
      "KivoDerivedSignalSetDesc",
      "KivoSignalDesc",
      "KivoOutputStreamDesc",
      "KivoPropertyBlock",
      "KivoOperatorDescriptor",
      "KivoRecordingTrialDescriptor",
      "KivoSignalSelectionDescriptor",
      "KivoComboBoxItem",
      "KivoWordArray",
      "KivoCountdownTimer",
      "KivoSosFilterDesc",
      "KivoHoopSortSetDesc",
      "KivoTemplateSortEntryDesc",
      "KivoFloatArray",
      "KivoIntArray",
  };
  // Checked before the table, so this command gets its own name whatever its byte; any other id
  // past the table reads as "INVALID TYPE".
  if (typeId == TypeByte(KivoTypeId::TransceiverCommand)) return "Transceiver Command";
  if (typeId < sizeof kNames / sizeof kNames[0]) return kNames[typeId];
  return kNames[0];
}

bool IsKnownKivoType(uint32_t typeId) {
  // 0 counts as known here, even though its name is "INVALID TYPE".
  return typeId <= TypeByte(KivoTypeId::KivoIntArray) ||
         typeId == TypeByte(KivoTypeId::TransceiverCommand);
}

size_t WritePacket(uint8_t* out, size_t cap, uint8_t processor, uint8_t module, uint8_t stream,
                   uint32_t time, uint8_t byte8, uint8_t byte9, uint16_t bytes10to11,
                   ByteView payload) {
  const uint32_t words = PacketWords(payload.size());
  const size_t total = static_cast<size_t>(words) * 4;
  // The size byte holds the word count, so more than 255 words cannot be framed; on any failure
  // nothing is written and the answer is 0.
  if (words > 255 || out == nullptr || cap < total) return 0;
  WriteHeader(out, static_cast<uint8_t>(words), time, byte8, byte9, bytes10to11);
  // Set after WriteHeader, so these are the values that end up in bytes 1 to 3.
  out[1] = processor;
  out[2] = module;
  out[3] = stream;
  if (!payload.empty()) std::memcpy(out + kHeaderBytes, payload.data(), payload.size());
  std::memset(out + kHeaderBytes + payload.size(), 0, total - kHeaderBytes - payload.size());
  return total;
}

std::vector<uint8_t> BuildPropertyReport(uint8_t module, uint16_t propertyId, uint32_t time,
                                         ByteView payload) {
  std::vector<uint8_t> packet(kMaxPacketBytes);
  const size_t n = WritePacket(packet.data(), packet.size(), kInstrumentProcessor, module, 0, time,
                               kInstrumentProcessor, module, propertyId, payload);
  // On failure n is 0 and the vector comes back empty.
  packet.resize(n);
  return packet;
}

}  // namespace kivo
