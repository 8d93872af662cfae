/*
 * Models one operator's recording trial as a small state machine kept in encoded descriptor bytes.
 * A client write can request start, stop, pause or unpause, and a later Advance turns that
 * requested status into the settled one. Every read and change goes through the trial descriptor's
 * accessors and With* builders. The two packet builders serialize the current bytes as an answer
 * or an announcement.
 */
#include "sim/OperatorModel.h"

#include <string>

#include "protocol/KivoPayloads.h"

namespace kivo::sim {
namespace {

// Only these moves from a settled status are accepted. A request made while another is still
// pending, or from any unknown status, is refused.
bool Allowed(uint32_t current, uint32_t requested) {
  switch (current) {
    case kRecordingStopped: return requested == kRecordingStartRequested;
    case kRecordingRecording: return requested == kRecordingStopRequested || requested == kRecordingPauseRequested;
    case kRecordingPaused: return requested == kRecordingStopRequested || requested == kRecordingUnpauseRequested;
    default: return false;
  }
}

using Trial = KivoRecordingTrialDescriptor;

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

}  // namespace

OperatorModel::OperatorModel(uint8_t id) : id_(id) {
  Trial::Fields f;
  f.status = kRecordingStopped;
  f.incrementNumber = 1;
  f.fileNameBase = "C:\\data\\lorvel" + std::to_string(id) + "\\trial";
  descriptor_ = Trial::Build(f);
}

uint32_t OperatorModel::Status() const { return Trial(View(descriptor_)).status().value_or(0); }

// The written fields are kept with the header and last byte forced. The requested status is taken
// only if it differs from the current one and the move is allowed; otherwise the current status
// stays. Returns whether the status changed.
bool OperatorModel::ApplyWrite(const uint8_t* payload, size_t len) {
  if (payload == nullptr || len < Trial::kLength) return false;
  Bytes written(payload, payload + Trial::kLength);
  written[0] = kPropertyFormat;
  written[1] = Trial::kTypeId;
  written[Trial::kLength - 1] = 0;  // the file name base stays terminated
  const uint32_t current = Status();
  const uint32_t requested = Trial(View(written)).status().value_or(0);
  const bool change = requested != current && Allowed(current, requested);
  if (change && requested == kRecordingStartRequested) {
    descriptor_ = *Trial::WithStartRequest(View(written));
  } else {
    descriptor_ = *Trial::WithStatus(View(written), change ? requested : current);
  }
  return change;
}

bool OperatorModel::Advance() {
  uint32_t next = 0;
  switch (Status()) {
    case kRecordingStartRequested: next = kRecordingRecording; break;
    case kRecordingStopRequested: next = kRecordingStopped; break;
    case kRecordingPauseRequested: next = kRecordingPaused; break;
    case kRecordingUnpauseRequested: next = kRecordingRecording; break;
    default: return false;
  }
  descriptor_ = *Trial::WithStatus(View(descriptor_), next);
  const Trial trial(View(descriptor_));
  // The increment number rises only on reaching stopped with auto-increment set, so 1 becomes 2.
  if (next == kRecordingStopped && trial.autoIncrement().value_or(0) != 0)
    descriptor_ = *Trial::WithIncrementNumber(View(descriptor_), trial.incrementNumber().value_or(0) + 1);
  return true;
}

Bytes OperatorModel::TrialDescriptorPacket(uint32_t time) const {
  return ConfigPacketBytes(0, 0, kTrialDescriptorProperty, time, descriptor_, kTrialDescriptorProcessor,
                           kTrialDescriptorProcessor);
}

Bytes OperatorModel::AnnouncePacket(uint32_t time) const {
  return ConfigPacketBytes(0, 0, 0, time, OperatorDescPayload("Lorvel operator " + std::to_string(id_)), id_, id_);
}

}  // namespace kivo::sim
