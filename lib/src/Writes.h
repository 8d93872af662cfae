#pragma once
// The writes kivolib makes, through the connection's client: each is one packet (or one
// burst published together) queued in the outgoing ring. Unconfirmed: they return once
// queued. Results are the client's: 1 (or the bytes) queued, 0 not queued.
#include <cstddef>
#include <cstdint>

#include "kivolib.h"

namespace kv {

int SendBool(unsigned module, unsigned id, bool value);
// A 140-byte selection (KivoComboBox) as the caller changed it.
int SendComboBox(const uint8_t* comboBox, size_t length, unsigned module, unsigned id);
// `length` bytes of a property payload (header included).
int SendKivoProperty(const uint8_t* payload, size_t length, unsigned module, unsigned id);
// A KivoFloatArray payload (its element count at offset 6).
int SendFloatArray(const uint8_t* payload, size_t length, unsigned module, unsigned id);
// A complete packet, header included (its size byte counts the words).
size_t SendKivoPacket(const uint8_t* packet, size_t length);
int SetDigOut(const unsigned* outputs, const unsigned* values, unsigned count);
// 0 sent; 1 an electrode has no stimulation address; -1 not sent (nothing is sent unless 0).
int SendStimSeq(const kv_stim_sequence* records, unsigned n);
int SendStimCalibCmd(int32_t command, unsigned module, unsigned id);
int SendStimCalibData(uint32_t timestamp, const uint16_t* table, unsigned module, unsigned id);
// An operator's recording trial descriptor (874 bytes), or a request for it (null).
// *ticket (when given): the request's ticket for KivoCache::TrialAnswerTo (0: none).
int SendTrialDesc(const uint8_t* descriptor, unsigned operatorId, uint64_t* ticket = nullptr);

}  // namespace kv
