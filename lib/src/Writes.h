#pragma once
// The writes kivolib makes, each one packet or one burst built through the connection's
// client and queued in the outgoing ring. Unconfirmed: they return once queued.
#include <cstddef>
#include <cstdint>

#include "kivolib.h"

namespace kv {

void SendBool(unsigned module, unsigned id, bool value);
// A 140-byte selection (KivoComboBox) with its selection as the caller set it.
void SendComboBox(const uint8_t* comboBox, unsigned module, unsigned id);
// `length` bytes of a property payload (header included).
void SendKivoProperty(const uint8_t* payload, size_t length, unsigned module, unsigned id);
// A KivoFloatArray payload (its element count at offset 6).
void SendFloatArray(const uint8_t* payload, size_t length, unsigned module, unsigned id);
// A complete packet, header included (its size byte counts the words).
void SendKivoPacket(const uint8_t* packet);
void SetDigOut(const unsigned* outputs, const unsigned* values, int count);
// 0 sent; 1 an electrode has no stimulation address (nothing sent).
int SendStimSeq(const StimSeq_t* records, int n);
void SendStimCalibCmd(int32_t command, unsigned module, unsigned id);
void SendStimCalibData(uint32_t timestamp, const uint16_t* table, unsigned module, unsigned id);

}  // namespace kv
