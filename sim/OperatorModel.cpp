#include "sim/OperatorModel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

namespace kivo::sim {
namespace {
constexpr size_t kStatusOffset = 50;
constexpr size_t kStartFlagOffset = 62;

bool Allowed(uint32_t current, uint32_t requested) {
  switch (current) {
    case kStopped: return requested == kStartRequested;
    case kRecording: return requested == kStopRequested || requested == kPauseRequested;
    case kPaused: return requested == kStopRequested || requested == kUnpauseRequested;
    default: return false;
  }
}
}  // namespace

OperatorModel::OperatorModel(uint8_t id)
    : id_(id), descriptor_(RecordingTrialDescPayload(kStopped, "C:\\data\\lorvel" + std::to_string(id) + "\\trial")) {
  StoreLE32(&descriptor_[36], 1);  // increment number
}

uint32_t OperatorModel::Status() const { return LoadLE32(&descriptor_[kStatusOffset]); }

bool OperatorModel::ApplyWrite(const uint8_t* payload, size_t len) {
  if (len < kTrialDescriptorBytes) return false;
  const uint32_t current = Status();
  const uint32_t requested = LoadLE32(payload + kStatusOffset);
  std::memcpy(descriptor_.data(), payload, kTrialDescriptorBytes);
  descriptor_[0] = 1;
  descriptor_[1] = kTypeRecordingTrialDesc;
  descriptor_[767 + 106] = 0;  // the file name base stays terminated
  const bool change = requested != current && Allowed(current, requested);
  StoreLE32(&descriptor_[kStatusOffset], change ? requested : current);
  if (change && requested == kStartRequested) StoreLE32(&descriptor_[kStartFlagOffset], 0);
  return change;
}

bool OperatorModel::Advance() {
  uint32_t next = 0;
  switch (Status()) {
    case kStartRequested: next = kRecording; break;
    case kStopRequested: next = kStopped; break;
    case kPauseRequested: next = kPaused; break;
    case kUnpauseRequested: next = kRecording; break;
    default: return false;
  }
  StoreLE32(&descriptor_[kStatusOffset], next);
  if (next == kStopped && LoadLE32(&descriptor_[32]) != 0)  // automatic increment
    StoreLE32(&descriptor_[36], LoadLE32(&descriptor_[36]) + 1);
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
