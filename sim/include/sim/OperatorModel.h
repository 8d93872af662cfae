#pragma once
// A simulated Lorvel operator application: its id (the last octet of its address) and its
// recording trial descriptor with the recording status rules. A client asks for a change
// by writing the descriptor with a requested status: from 1 (stopped) it may ask 5, from 2
// (recording) 4 or 6, from 3 (paused) 4 or 7; any other status in a write leaves the
// current one. The operator answers with its descriptor at once, and moves a requested
// status on (5 -> 2, 4 -> 1, 6 -> 3, 7 -> 2) when Advance is called after its delay.
#include <cstdint>
#include <vector>

#include "sim/PropertyPayloads.h"

namespace kivo::sim {

class OperatorModel {
 public:
  explicit OperatorModel(uint8_t id);

  uint8_t Id() const { return id_; }
  uint32_t Status() const;
  const Bytes& Descriptor() const { return descriptor_; }

  // Applies a written descriptor (payload of 874 bytes or more; shorter is ignored).
  // Answers true when a requested status is now pending.
  bool ApplyWrite(const uint8_t* payload, size_t len);
  // Moves a requested status to its outcome; answers true when the status changed.
  bool Advance();

  // The packets an operator sends: its trial descriptor (from processor 150) and its own
  // announcement (from its id, answering a request for everything).
  Bytes TrialDescriptorPacket(uint32_t time) const;
  Bytes AnnouncePacket(uint32_t time) const;

 private:
  uint8_t id_;
  Bytes descriptor_;
};

}  // namespace kivo::sim
