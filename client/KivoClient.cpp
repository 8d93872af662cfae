#include "client/KivoClient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/StimParamManager.h"
#include "client/StimSeqManager.h"
#include "network/ConfigBuffer.h"
#include "network/UDPOperNetwork.h"
#include "network/OperClient.h"
#include "network/TCPOperNetwork.h"
#include "protocol/ByteView.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoScalars.h"

namespace {

using Network::ConfigPacketOperation;

constexpr uint32_t kWriteTime = 1;    // `time` of property writes
constexpr uint32_t kCommandTime = 0;  // `time` of requests and stimulation words

// Digital output: the KivoInt at kivo::kDigitalModule, kivo::kDigitalOutputProperty.
constexpr unsigned kDigitalWordChannel = 4;  // the 16-bit parallel output
constexpr size_t kKivoIntBytes = 20;

// Stimulation word arrays: 16-byte head, then the words; the counts at 4 and 6 of the
// payload are in 16-bit units.
constexpr size_t kStimHeadBytes = kivo::kHeaderBytes + kivo::KivoWordArray::kHeadBytes;  // 28
constexpr uint32_t kStimClearWords[] = {0x00000000, 0x10000000, 0x20000000};

// Calibration: a command packet of one 32-bit value, then pages of a 32-bit value and
// 128 16-bit entries (130 counted words).
constexpr size_t kCalibCmdBytes = 32;
constexpr uint16_t kCalibCmdCount = 2;
constexpr int32_t kCalibCmdLoad = 2;
constexpr size_t kCalibPageBytes = 288;
constexpr uint16_t kCalibPageCount = 130;
constexpr unsigned kCalibPages = 5;

// Header of a packet this system builds: bytes 1-3 are 0, the rest as given.
void PutHeader(uint8_t* out, size_t bytes, uint32_t time, unsigned processor, unsigned module,
               unsigned propertyId) {
  kivo::WriteHeader(out, static_cast<uint8_t>(kivo::PacketWords(bytes - kivo::kHeaderBytes)), time,
                    static_cast<uint8_t>(processor), static_cast<uint8_t>(module),
                    static_cast<uint16_t>(propertyId));
}

// A zeroed packet of `bytes` bytes (whole words) with its header, or null.
uint8_t* NewPacket(ConfigPacketOperation& operation, size_t bytes, uint32_t time, unsigned processor,
                   unsigned module, unsigned propertyId) {
  uint8_t* packet = operation.NewConfigPacket(bytes);
  if (packet == nullptr) return nullptr;
  std::memset(packet, 0, kivo::RoundUpToWord(bytes));
  PutHeader(packet, bytes, time, processor, module, propertyId);
  return packet;
}

// Copies at most `length` bytes of `payload` to `out`; the rest of the `length` bytes stay zero.
void CopyPayload(uint8_t* out, kivo::ByteView payload, size_t length) {
  const size_t n = std::min(payload.size(), length);
  if (n > 0) std::memcpy(out, payload.data(), n);
}

}  // namespace

KivoClient::KivoClient() : ownRing_(std::make_unique<Network::ConfigRing>()), ring_(ownRing_.get()) {}

KivoClient::KivoClient(Network::CircularKivoBuffer& ring) : ring_(&ring) {}

KivoClient::~KivoClient() = default;

// ---- Property writes

int KivoClient::SendTypedProperty(kivo::ByteView payload, size_t length, unsigned module, unsigned propertyId) {
  if (length > kivo::kMaxPacketBytes - kivo::kHeaderBytes) return 0;
  ConfigPacketOperation operation(*ring_);
  const size_t bytes = kivo::kHeaderBytes + length;
  uint8_t* packet = NewPacket(operation, bytes, kWriteTime, kivo::kInstrumentProcessor, module, propertyId);
  if (packet == nullptr) return 0;
  CopyPayload(packet + kivo::kHeaderBytes, payload, length);
  operation.SendConfigPacket();
  return 1;
}

int KivoClient::SendKivoProperty(const void* property, unsigned module, unsigned propertyId, size_t length) {
  if (property == nullptr && length > 0) return 0;
  return SendTypedProperty(kivo::ByteView(static_cast<const uint8_t*>(property), length), length, module,
                           propertyId);
}

int KivoClient::SendBool(unsigned module, unsigned propertyId, bool value) {
  const std::vector<uint8_t> payload = kivo::KivoBool::Build(value);
  // The packet is 20 bytes: the payload's last three bytes and the padding word are zero.
  return SendTypedProperty(kivo::ByteView(payload.data(), payload.size()), payload.size(), module, propertyId);
}

int KivoClient::SendComboBox(const kivo::KivoComboBox& box, unsigned module, unsigned propertyId) {
  return SendTypedProperty(box.Bytes(), kivo::KivoComboBox::kLength, module, propertyId);
}

int KivoClient::SendComboBox(const kivo::KivoSosFilterDesc& desc, unsigned module, unsigned propertyId) {
  const size_t sections = desc.sectionCount().value_or(0);
  return SendTypedProperty(desc.Bytes(), kivo::KivoSosFilterDesc::WireLength(sections), module, propertyId);
}

int KivoClient::SendWordArray(const kivo::KivoWordArray& array, unsigned module, unsigned propertyId) {
  const size_t n = array.count().value_or(0);
  return SendTypedProperty(array.Bytes(), kivo::KivoWordArray::kHeadBytes + 2 * n, module, propertyId);
}

int KivoClient::SendFloatArray(const kivo::KivoFloatArray& array, unsigned module, unsigned propertyId) {
  const size_t n = array.count().value_or(0);
  return SendTypedProperty(array.Bytes(), kivo::KivoFloatArray::kHeadBytes + 4 * n, module, propertyId);
}

size_t KivoClient::SendKivoPacket(kivo::ByteView packet) {
  const auto words = packet.U8(0);
  if (!words || *words < kivo::kHeaderBytes / 4) return 0;
  const size_t bytes = static_cast<size_t>(*words) * 4;
  if (packet.size() < bytes) return 0;
  ConfigPacketOperation operation(*ring_);
  uint8_t* out = operation.NewConfigPacket(bytes);
  if (out == nullptr) return 0;
  std::memcpy(out, packet.data(), bytes);
  operation.SendConfigPacket();
  return bytes;
}

void KivoClient::RequestProperty(unsigned processor, unsigned module, unsigned propertyId) {
  // On a broadcasting UDP link every operator hears a request for everything and answers it
  // with its descriptor too.
  if (processor == kivo::kAllProcessors && Network() == kUDPNetwork && udpLink_ != nullptr &&
      udpLink_->Broadcasts())
    NoteAsk(kivo::kAllProcessors);
  ConfigPacketOperation operation(*ring_);
  uint8_t* packet = NewPacket(operation, kivo::kHeaderBytes, kCommandTime, processor, module, propertyId);
  if (packet == nullptr) return;
  operation.SendConfigPacket();
}

// ---- Digital output

int KivoClient::SetDigOut(const unsigned* channels, const unsigned* values, unsigned count) {
  if (count > 0 && (channels == nullptr || values == nullptr)) return 0;
  // The values are added, not or-ed, as the instrument expects them.
  uint32_t packed = 0;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned channel = channels[i];
    if (channel > kDigitalWordChannel) return 0;
    if (channel == kDigitalWordChannel) {
      packed += 0x0F000000u + (values[i] & 0xFFFFu);
    } else {
      packed += (0x10000000u << channel) + (values[i] != 0 ? (1u << (16 + channel)) : 0u);
    }
  }
  ConfigPacketOperation operation(*ring_);
  uint8_t* packet = NewPacket(operation, kivo::kHeaderBytes + kKivoIntBytes, kCommandTime, kivo::kInstrumentProcessor,
                              kivo::kDigitalModule, kivo::kDigitalOutputProperty);
  if (packet == nullptr) return 0;
  kivo::WritePropertyHeader(packet + kivo::kHeaderBytes, kivo::TypeByte(kivo::KivoTypeId::KivoInt));
  kivo::StoreLE32(packet + kivo::kHeaderBytes + kivo::kPropertyHeaderBytes, packed);
  operation.SendConfigPacket();
  return 1;
}

// ---- Stimulation

int KivoClient::SendStimPackets(const std::vector<StimPacket>& packets) {
  // Checked before anything is reserved: a record that cannot be expressed refuses the call.
  for (const StimPacket& p : packets)
    if (p.words.size() > kMaxStimWords) return kStimInvalid;
  if (packets.empty()) return kStimSent;
  ConfigPacketOperation operation(*ring_);
  if (!operation.ok()) return kStimNotSent;
  for (const StimPacket& p : packets) {
    const auto address = stimAddress_.find(p.electrode);
    // Leaving the operation withdraws the packets of the earlier electrodes too: the call
    // sends all of its electrodes or none.
    if (address == stimAddress_.end()) return kStimNoAddress;
    const size_t n = p.words.size();
    const size_t bytes = kStimHeadBytes + 4 * n;
    uint8_t* packet = NewPacket(operation, bytes, kCommandTime, kivo::kInstrumentProcessor, address->second.module,
                                address->second.id);
    if (packet == nullptr) return kStimNotSent;
    kivo::StoreLE16(packet + 16, static_cast<uint16_t>(2 * n));
    kivo::StoreLE16(packet + 18, static_cast<uint16_t>(2 * n));
    for (size_t k = 0; k < n; ++k) kivo::StoreLE32(packet + kStimHeadBytes + 4 * k, p.words[k]);
  }
  operation.SendConfigPacket();
  return kStimSent;
}

int KivoClient::SendStimCmd(const char* text) { return SendStimCmd(StimParamManager(text)); }

int KivoClient::SendStimCmd(const StimParamManager& params) {
  if (!params.UnknownKey().empty() || !params.IsValid()) return kStimInvalid;
  std::vector<StimPacket> packets;
  packets.reserve(params.Size());
  for (unsigned i = 0; i < params.Size(); ++i) {
    StimPacket p{params.GetElecID(i), {params.GetTAVUControlWord(i)}};
    const std::vector<uint32_t> train = params.GetStimCmd(i);
    p.words.insert(p.words.end(), train.begin(), train.end());
    packets.push_back(std::move(p));
  }
  return SendStimPackets(packets);
}

int KivoClient::SendStimSeq(const StimSeqManager& manager) {
  std::vector<StimPacket> packets;
  packets.reserve(manager.Size());
  for (unsigned i = 0; i < manager.Size(); ++i) packets.push_back({manager.GetElec(i), manager.GetStimCmd(i)});
  return SendStimPackets(packets);
}

int KivoClient::SendStimSeq(const StimSeq_t* records, unsigned count) {
  if (count > 0 && records == nullptr) return kStimInvalid;
  std::vector<StimPacket> packets;
  packets.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // A record may claim up to 249 words (more than its room even): refused, never read past.
    if (records[i].count > kMaxStimWords) return kStimInvalid;
    packets.push_back({records[i].electrode,
                       std::vector<uint32_t>(records[i].words, records[i].words + records[i].count)});
  }
  return SendStimPackets(packets);
}

int KivoClient::SendStimClear(std::vector<int> electrodes, int mode) {
  if (mode < 0 || mode > 2) return kStimInvalid;
  std::vector<StimPacket> packets;
  packets.reserve(electrodes.size());
  for (const int electrode : electrodes) packets.push_back({electrode, {kStimClearWords[mode]}});
  return SendStimPackets(packets);
}

// ---- Stimulation calibration

namespace {

uint8_t* NewCalibCmd(ConfigPacketOperation& operation, int32_t command, unsigned module, unsigned propertyId) {
  uint8_t* packet = NewPacket(operation, kCalibCmdBytes, kWriteTime, kivo::kInstrumentProcessor, module, propertyId);
  if (packet == nullptr) return nullptr;
  kivo::StoreLE16(packet + 18, kCalibCmdCount);
  kivo::StoreLE32(packet + 28, static_cast<uint32_t>(command));
  return packet;
}

}  // namespace

int KivoClient::SendStimCalibCmd(int32_t command, unsigned module, unsigned propertyId) {
  ConfigPacketOperation operation(*ring_);
  if (NewCalibCmd(operation, command, module, propertyId) == nullptr) return 0;
  operation.SendConfigPacket();
  return 1;
}

int KivoClient::SendStimCalibData(uint32_t value, const uint16_t* table, unsigned module, unsigned propertyId) {
  if (table == nullptr) return 0;
  // One operation for all six packets keeps them together in the ring; each is published
  // as soon as it is built.
  ConfigPacketOperation operation(*ring_);
  if (NewCalibCmd(operation, kCalibCmdLoad, module, propertyId) == nullptr) return 0;
  operation.SendConfigPacket();
  for (unsigned k = 0; k < kCalibPages; ++k) {
    uint8_t* packet = NewPacket(operation, kCalibPageBytes, kWriteTime, kivo::kInstrumentProcessor, module,
                                propertyId + 1 + k);
    if (packet == nullptr) return 0;
    kivo::StoreLE16(packet + 18, kCalibPageCount);
    kivo::StoreLE32(packet + 28, value);
    for (size_t i = 0; i < kStimCalibPageWords; ++i)
      kivo::StoreLE16(packet + 32 + 2 * i, table[kStimCalibPageWords * k + i]);
    operation.SendConfigPacket();
  }
  return 1;
}

// ---- Operators

int KivoClient::SendTrialDesc(const uint8_t* descriptor, unsigned operatorId, uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  if (operatorId < kivo::kFirstOperatorId || operatorId > kivo::kLastOperatorId) return 0;
  // Noted before it leaves, so that an answer at once finds it; taken back when not sent. A
  // packet for the shared configuration port of a broadcasting UDP link reaches every
  // operator there, and every one answers it.
  const bool shared = Network() == kUDPNetwork && udpLink_ != nullptr && udpLink_->OperatorSource(operatorId) == 0;
  const uint64_t asked =
      NoteAsk(shared && udpLink_->Broadcasts() ? static_cast<unsigned>(kivo::kAllProcessors) : operatorId);
  const int sent = SendTrialDescNow(descriptor, operatorId);
  if (sent == 0 && asked != 0 && trialAsks_.cancel) trialAsks_.cancel(operatorId, asked);
  if (ticket != nullptr && sent != 0) *ticket = asked;
  return sent;
}

int KivoClient::SendTrialDescNow(const uint8_t* descriptor, unsigned operatorId) {
  const int network = Network();
  if (network == kTCPNetwork) {
    // Through that operator's own connection, sent at once. A connection that has failed
    // refuses, so a caller waiting for the answer learns it now rather than at its time-out.
    Network::OperClient* op = operatorLink_ != nullptr ? operatorLink_->GetOperator(operatorId) : nullptr;
    return op != nullptr && op->SendTrialDesc(descriptor) ? 1 : 0;
  }
  if (network != kUDPNetwork) return 0;
  const size_t bytes = descriptor != nullptr ? kTrialDescPacketBytes : kivo::kHeaderBytes;
  // An operator with an address of its own gets the packet there, so that no other operator
  // reads or applies it: the same bytes, sent at once.
  const uint32_t own = udpLink_ != nullptr ? udpLink_->OperatorSource(operatorId) : 0;
  if (own != 0) {
    std::vector<uint8_t> packet(kivo::RoundUpToWord(bytes), 0);
    PutHeader(packet.data(), bytes, kWriteTime, kivo::kTrialDescriptorProcessor, 0, kivo::kTrialDescriptorProperty);
    if (descriptor != nullptr) std::memcpy(packet.data() + kivo::kHeaderBytes, descriptor, kTrialDescBytes);
    return Network::UDPOperNetwork::SendTo(own, packet.data(), packet.size()) ? 1 : 0;
  }
  // Otherwise the configuration port is shared by every listener, so the id only gates the
  // call.
  ConfigPacketOperation operation(*ring_);
  uint8_t* packet = NewPacket(operation, bytes, kWriteTime, kivo::kTrialDescriptorProcessor, 0,
                              kivo::kTrialDescriptorProperty);
  if (packet == nullptr) return 0;
  if (descriptor != nullptr) std::memcpy(packet + kivo::kHeaderBytes, descriptor, kTrialDescBytes);
  operation.SendConfigPacket();
  return 1;
}

void KivoClient::RequestAll() {
  if (Network() != kTCPNetwork || operatorLink_ == nullptr) return;
  for (const auto& entry : operatorLink_->GetOperators()) {
    const uint64_t asked = NoteAsk(entry.first);
    if (!entry.second->RequestAll() && asked != 0 && trialAsks_.cancel) trialAsks_.cancel(entry.first, asked);
  }
}

bool KivoClient::AddOperator(uint32_t address) {
  if (Network() != kTCPNetwork || operatorLink_ == nullptr) return false;
  return operatorLink_->AddOperator(address);
}

// ---- Stimulation addresses

void KivoClient::SetStimAddr(std::map<int, PropertyLocation> addresses) {
  stimAddress_ = std::move(addresses);
}

int KivoClient::GetStimAddrByElec(unsigned* outModule, unsigned* outPropertyId,
                                  int electrode) const {
  const auto it = stimAddress_.find(electrode);
  if (it == stimAddress_.end()) return -1;
  if (outModule != nullptr) *outModule = it->second.module;
  if (outPropertyId != nullptr) *outPropertyId = it->second.id;
  return 0;
}
