// kivolib's writes over the outgoing ring.
#include "Writes.h"

#include <cstring>
#include <vector>

#include "network/ConfigBuffer.h"
#include "protocol/ByteView.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoPacket.h"
#include "LibFrame.h"

namespace kv {
namespace {

constexpr uint8_t kInstrument = 1;

// One operation in the ring for a burst of packets: either every packet is queued or none.
bool Publish(const std::vector<std::vector<uint8_t>>& packets) {
  Network::ConfigPacketOperation operation;
  for (const auto& p : packets) {
    uint8_t* room = operation.NewConfigPacket(p.size());
    if (room == nullptr) return false;  // the operation withdraws what it reserved
    std::memcpy(room, p.data(), p.size());
  }
  operation.SendConfigPacket();
  return true;
}

// A configuration packet to the instrument: header with processor 1, `module`, `id`,
// then `bytes` payload bytes; the whole rounded up to words, zero-filled.
std::vector<uint8_t> ConfigPacket(unsigned module, unsigned id, const uint8_t* payload, size_t bytes,
                                  uint32_t time = 0) {
  std::vector<uint8_t> p((kivo::kHeaderBytes + bytes + 3) / 4 * 4, 0);
  p[0] = static_cast<uint8_t>(p.size() / 4);
  kivo::StoreLE32(p.data() + 4, time);
  p[8] = kInstrument;
  p[9] = static_cast<uint8_t>(module);
  kivo::StoreLE16(p.data() + 10, static_cast<uint16_t>(id));
  if (bytes > 0) std::memcpy(p.data() + kivo::kHeaderBytes, payload, bytes);
  return p;
}

}  // namespace

void SendBool(unsigned module, unsigned id, bool value) {
  const uint8_t payload[8] = {1, 3, 0, 0, static_cast<uint8_t>(value ? 1 : 0), 0, 0, 0};
  Publish({ConfigPacket(module, id, payload, sizeof payload)});
}

void SendComboBox(const uint8_t* comboBox, unsigned module, unsigned id) {
  Publish({ConfigPacket(module, id, comboBox, 140)});
}

void SendKivoProperty(const uint8_t* payload, size_t length, unsigned module, unsigned id) {
  Publish({ConfigPacket(module, id, payload, length)});
}

void SendFloatArray(const uint8_t* payload, size_t length, unsigned module, unsigned id) {
  Publish({ConfigPacket(module, id, payload, length)});
}

void SendKivoPacket(const uint8_t* packet) {
  const size_t bytes = size_t{packet[0]} * 4;
  Publish({std::vector<uint8_t>(packet, packet + bytes)});
}

void SetDigOut(const unsigned* outputs, const unsigned* values, int count) {
  uint32_t word = 0;
  for (int i = 0; i < count; ++i) {
    if (outputs[i] > 4) return;
    word += outputs[i] == 4 ? 0x0F000000u + (values[i] & 0xFFFFu)
                            : (0x10000000u << outputs[i]) + (values[i] != 0 ? 1u << (16 + outputs[i]) : 0u);
  }
  uint8_t payload[20] = {1, 4, 0, 0};
  kivo::StoreLE32(payload + 4, word);
  Publish({ConfigPacket(kivo::kDigitalModule, 53, payload, sizeof payload)});
}

int SendStimSeq(const StimSeq_t* records, int n) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < n; ++i) {
    unsigned module = 0;
    unsigned id = 0;
    if (Client().GetStimAddrByElec(&module, &id, records[i].electrode) != 0) return 1;
    const uint32_t words = records[i].count;
    std::vector<uint8_t> payload(16 + 4 * words, 0);
    kivo::StoreLE16(payload.data() + 4, static_cast<uint16_t>(2 * words));
    kivo::StoreLE16(payload.data() + 6, static_cast<uint16_t>(2 * words));
    for (uint32_t k = 0; k < words; ++k) kivo::StoreLE32(payload.data() + 16 + 4 * k, records[i].words[k]);
    packets.push_back(ConfigPacket(module, id, payload.data(), payload.size()));
  }
  Publish(packets);
  return 0;
}

void SendStimCalibCmd(int32_t command, unsigned module, unsigned id) {
  uint8_t payload[20] = {};
  kivo::StoreLE16(payload + 6, 2);
  kivo::StoreLE32(payload + 16, static_cast<uint32_t>(command));
  Publish({ConfigPacket(module, id, payload, sizeof payload, 1)});
}

void SendStimCalibData(uint32_t timestamp, const uint16_t* table, unsigned module, unsigned id) {
  SendStimCalibCmd(2, module, id);
  for (unsigned k = 0; k < 5; ++k) {
    uint8_t payload[276] = {};
    kivo::StoreLE16(payload + 6, 130);
    kivo::StoreLE32(payload + 16, timestamp);
    for (unsigned j = 0; j < 128; ++j) kivo::StoreLE16(payload + 20 + 2 * j, table[128 * k + j]);
    Publish({ConfigPacket(module, id + 1 + k, payload, sizeof payload, 1)});
  }
}

}  // namespace kv
