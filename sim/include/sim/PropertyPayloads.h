#pragma once
// What the simulated instrument adds to the protocol's payload builders: the fixed widths
// it gives trailing names, the operator announcement of its own making, error messages cut
// to one packet, and whole configuration packets as byte vectors from any sender.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/KivoPayloads.h"

namespace kivo::sim {

using Bytes = std::vector<uint8_t>;

// The instrument writes the trailing name of these descriptors into a fixed field (a
// longer text is cut to width - 1 characters), so their lengths never vary with the text.
constexpr size_t kChannelLabelBytes = 16;  // physical channel label at 32
constexpr size_t kStreamNameBytes = 16;    // short stream name at 148
constexpr size_t kSerialBytes = 32;        // processor serial number at 264

Bytes ProcessorDescPayload(uint16_t moduleCount, const std::string& model, const std::string& serial);
Bytes PhysicalChannelDescPayload(uint8_t port, uint8_t frontEnd, uint16_t channel, float statusFactor,
                                 const std::string& label, uint16_t flags = 0);
Bytes OutputStreamDescPayload(uint8_t streamType, uint8_t period, uint16_t firstSignal,
                              uint16_t channels, float conversion, const std::string& label,
                              const std::string& name, uint16_t flags = 0);

// A recording trial descriptor with only the status and the file name base set.
Bytes RecordingTrialDescPayload(uint32_t status, const std::string& fileBase);

// The operator's announcement (type 20): its name in a 64-byte field at 4, 68 bytes.
constexpr size_t kOperatorNameBytes = 64;
Bytes OperatorDescPayload(const std::string& name);

// An error message whose text is cut so that the message fits one configuration packet.
Bytes ErrorMessagePayload(uint32_t level, uint32_t number, uint8_t origin1, uint8_t origin2,
                          uint8_t origin3, const std::string& text);

// A configuration packet (`stream` 0) from `processor`/`module`, addressed to
// (propertyProcessor, propertyModule, propertyId), carrying `payload`. Empty when the
// payload does not fit one packet.
Bytes ConfigPacketBytes(uint8_t module, uint8_t propertyModule, uint16_t propertyId, uint32_t time,
                        const Bytes& payload, uint8_t processor = kInstrumentProcessor,
                        uint8_t propertyProcessor = kInstrumentProcessor);

}  // namespace kivo::sim
