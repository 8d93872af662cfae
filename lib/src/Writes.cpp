// kivolib's writes, handed to the connection's client.
#include "Writes.h"

#include <cstddef>

#include "LibFrame.h"
#include "client/KivoClient.h"
#include "protocol/ByteView.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"

// The C record and the client's record are the same bytes.
static_assert(sizeof(kv_stim_sequence) == sizeof(StimSeq_t), "stimulation sequence records differ in size");
// Together with the size check, equal offsets of electrode, count and words let SendStimSeq
// reinterpret the caller's array as the client's records in place, without building copies; if
// either struct changes, the build stops here.
static_assert(offsetof(kv_stim_sequence, electrode) == offsetof(StimSeq_t, electrode) &&
                  offsetof(kv_stim_sequence, count) == offsetof(StimSeq_t, count) &&
                  offsetof(kv_stim_sequence, words) == offsetof(StimSeq_t, words),
              "stimulation sequence records differ in layout");

namespace kv {

// Each write calls Client(), which reads the held session, so these are called only from inside a
// kv_ function's frame, after it found the initialised session.
int SendBool(unsigned module, unsigned id, bool value) { return Client().SendBool(module, id, value); }

int SendComboBox(const uint8_t* comboBox, size_t length, unsigned module, unsigned id) {
  // The caller's bytes are only viewed (pointer and length), not copied, while the combo box is
  // built.
  return Client().SendComboBox(kivo::KivoComboBox(kivo::ByteView(comboBox, length)), module, id);
}

int SendKivoProperty(const uint8_t* payload, size_t length, unsigned module, unsigned id) {
  return Client().SendKivoProperty(payload, module, id, length);
}

int SendFloatArray(const uint8_t* payload, size_t length, unsigned module, unsigned id) {
  return Client().SendFloatArray(kivo::KivoFloatArray(kivo::ByteView(payload, length)), module, id);
}

size_t SendKivoPacket(const uint8_t* packet, size_t length) {
  return Client().SendKivoPacket(kivo::ByteView(packet, length));
}

int SetDigOut(const unsigned* outputs, const unsigned* values, unsigned count) {
  return Client().SetDigOut(outputs, values, count);
}

int SendStimSeq(const kv_stim_sequence* records, unsigned n) {
  // The client's result is mapped to this function's contract: kStimSent gives 0, kStimNoAddress
  // gives 1, and any other result gives -1.
  const int r = Client().SendStimSeq(reinterpret_cast<const StimSeq_t*>(records), n);
  if (r == KivoClient::kStimSent) return 0;
  if (r == KivoClient::kStimNoAddress) return 1;
  return -1;
}

int SendStimCalibCmd(int32_t command, unsigned module, unsigned id) {
  return Client().SendStimCalibCmd(command, module, id);
}

int SendStimCalibData(uint32_t timestamp, const uint16_t* table, unsigned module, unsigned id) {
  return Client().SendStimCalibData(timestamp, table, module, id);
}

int SendTrialDesc(const uint8_t* descriptor, unsigned operatorId, uint64_t* ticket) {
  // A nonzero client result answers 1 at once. Otherwise, only for a request (null descriptor),
  // the operator's TCP connection is asked as well, and its success also answers 1.
  if (Client().SendTrialDesc(descriptor, operatorId, ticket) != 0) return 1;
  // A request can also go straight through the operator's connection of the TCP link.
  return descriptor == nullptr && Network::OperNetwork::RequestOperatorTrialDesc(operatorId) ? 1 : 0;
}

}  // namespace kv
