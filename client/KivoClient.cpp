#include "client/KivoClient.h"

#include <cstring>
#include <utility>

#include "network/ConfigBuffer.h"
#include "protocol/ByteView.h"

namespace {

// Header of a packet this system builds: bytes 1-3 are 0, the rest as given.
void PutHeader(uint8_t* out, size_t bytes, uint32_t time, unsigned processor, unsigned module,
               unsigned propertyId) {
  kivo::WriteHeader(out, static_cast<uint8_t>(kivo::PacketWords(bytes - kivo::kHeaderBytes)), time,
                    static_cast<uint8_t>(processor), static_cast<uint8_t>(module),
                    static_cast<uint16_t>(propertyId));
}

}  // namespace

void KivoClient::RequestProperty(unsigned processor, unsigned module, unsigned propertyId) {
  Network::ConfigPacketOperation operation;
  if (!operation.ok()) return;
  uint8_t* packet = operation.NewConfigPacket(kivo::kHeaderBytes);
  if (packet == nullptr) return;
  PutHeader(packet, kivo::kHeaderBytes, 0, processor, module, propertyId);
  operation.SendConfigPacket();
}

int KivoClient::SendTrialDesc(const uint8_t* descriptor, unsigned operatorId) {
  if (operatorId < kivo::kFirstOperatorId || operatorId > kivo::kLastOperatorId) return 0;
  // The operator connections of the TCP link carry these packets there; on the UDP link the
  // configuration port is shared by every listener, so the id only gates the call.
  if (gCurrentNetwork.load() != kUDPNetwork) return 0;
  const size_t bytes = descriptor != nullptr ? kTrialDescPacketBytes : kivo::kHeaderBytes;
  Network::ConfigPacketOperation operation;
  if (!operation.ok()) return 0;
  uint8_t* packet = operation.NewConfigPacket(bytes);
  if (packet == nullptr) return 0;
  std::memset(packet, 0, bytes);
  PutHeader(packet, bytes, 1, kivo::kTrialDescriptorProcessor, 0, kivo::kTrialDescriptorProperty);
  if (descriptor != nullptr) std::memcpy(packet + kivo::kHeaderBytes, descriptor, kTrialDescBytes);
  operation.SendConfigPacket();
  return 1;
}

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
