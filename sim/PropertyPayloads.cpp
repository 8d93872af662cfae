/*
 * Builds the encoded payloads of the simulated instrument's properties and wraps a payload into a
 * configuration packet. Text bound for a fixed field is clipped to leave room for its terminator.
 * Payloads that end in such a field are padded with zeros to the field's full width.
 * ConfigPacketBytes writes into a buffer of the maximum packet size and trims it to the length
 * written.
 */
#include "sim/PropertyPayloads.h"

namespace kivo::sim {
namespace {

// The text as it fits a fixed field of `width` bytes (room left for its NUL).
std::string Clip(const std::string& text, size_t width) { return text.substr(0, width - 1); }

// A payload built with its trailing name, extended with zeros to the instrument's fixed
// length for that name's field.
Bytes FixedLength(Bytes built, size_t length) {
  // Only shorter payloads grow; longer ones are left as built. Padding ends at field offset plus
  // width, so a field at offset 20 with width 32 gives 52 bytes.
  if (built.size() < length) built.resize(length, 0);
  return built;
}

}  // namespace

Bytes ProcessorDescPayload(uint16_t moduleCount, const std::string& model, const std::string& serial) {
  return FixedLength(KivoProcessorDesc::Build(moduleCount, model, Clip(serial, kSerialBytes)),
                     KivoProcessorDesc::kSerialOffset + kSerialBytes);
}

Bytes PhysicalChannelDescPayload(uint8_t port, uint8_t frontEnd, uint16_t channel, float statusFactor,
                                 const std::string& label, uint16_t flags) {
  KivoPhysicalChannelDesc::Fields f;
  f.port = port;
  f.frontEnd = frontEnd;
  f.channel = channel;
  f.statusFactor = statusFactor;
  f.label = Clip(label, kChannelLabelBytes);
  f.flags = flags;
  return FixedLength(KivoPhysicalChannelDesc::Build(f),
                     KivoPhysicalChannelDesc::kLabelOffset + kChannelLabelBytes);
}

Bytes OutputStreamDescPayload(uint8_t streamType, uint8_t period, uint16_t firstSignal,
                              uint16_t channels, float conversion, const std::string& label,
                              const std::string& name, uint16_t flags) {
  KivoOutputStreamDesc::Fields f;
  f.streamType = streamType;
  f.samplePeriod = period;
  f.firstSignalId = firstSignal;
  f.channelCount = channels;
  f.conversionFactor = conversion;
  // The label is passed as given; only the short name is cut to its field.
  f.label = label;
  f.shortName = Clip(name, kStreamNameBytes);
  f.flags = flags;
  return FixedLength(KivoOutputStreamDesc::Build(f),
                     KivoOutputStreamDesc::kShortNameOffset + kStreamNameBytes);
}

// Not padded: the descriptor's own Build sets its length.
Bytes RecordingTrialDescPayload(uint32_t status, const std::string& fileBase) {
  KivoRecordingTrialDescriptor::Fields f;
  f.status = status;
  f.fileNameBase = fileBase;
  return KivoRecordingTrialDescriptor::Build(f);
}

Bytes OperatorDescPayload(const std::string& name) {
  // The name field sits right after the property header, and PutTextField fills it within its
  // fixed width.
  Bytes b = NewPayload(kPropertyHeaderBytes + kOperatorNameBytes,
                       TypeByte(KivoTypeId::KivoOperatorDescriptor));
  PutTextField(b, kPropertyHeaderBytes, kOperatorNameBytes, name);
  return b;
}

Bytes ErrorMessagePayload(uint32_t level, uint32_t number, uint8_t origin1, uint8_t origin2,
                          uint8_t origin3, const std::string& text) {
  // The text is capped so the whole message, packet header included, fits one packet of the
  // maximum size.
  constexpr size_t kMaxText = kMaxPacketBytes - kHeaderBytes - KivoErrorMessage::kTextOffset;
  KivoErrorMessage::Fields f;
  f.level = level;
  f.number = number;
  f.origin1 = origin1;
  f.origin2 = origin2;
  f.origin3 = origin3;
  f.text = text.substr(0, kMaxText);
  return KivoErrorMessage::Build(f);
}

Bytes ConfigPacketBytes(uint8_t module, uint8_t propertyModule, uint16_t propertyId, uint32_t time,
                        const Bytes& payload, uint8_t processor, uint8_t propertyProcessor) {
  Bytes packet(kMaxPacketBytes);
  // WritePacket returns the number of bytes used, and the buffer is shrunk to that count.
  const size_t n = WritePacket(packet.data(), packet.size(), processor, module, 0, time, propertyProcessor,
                               propertyModule, propertyId, ByteView(payload.data(), payload.size()));
  packet.resize(n);
  return packet;
}

}  // namespace kivo::sim
