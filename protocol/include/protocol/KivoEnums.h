#pragma once
// Value sets the protocol carries in descriptors and operator packets: stream types,
// channel types, module and processor run states, module kinds and recording status,
// each with the text the protocol gives it.
#include <cstdint>

namespace kivo {

// Stream types (output stream descriptor byte 4; data packet header byte 8).
enum KivoStreamType : uint8_t {
  KIVO_STREAM_TYPE_INVALID = 0,
  KIVO_STREAM_TYPE_CONTINUOUS = 1,
  KIVO_STREAM_TYPE_SEGMENT = 2,
  KIVO_STREAM_TYPE_DIGITAL = 3,
  KIVO_STREAM_TYPE_DIGEST = 4,
  KIVO_STREAM_TYPE_MULTIPART = 5,
  KIVO_STREAM_TYPE_NEV_LEGACY_DIGEVENT = 6,
  KIVO_STREAM_TYPE_PROPRIETARY = 7,
  KIVO_STREAM_TYPE_FLOAT = 8,
  // Short names for the three kinds of data packet the system files.
  kStreamContinuous = KIVO_STREAM_TYPE_CONTINUOUS,
  kStreamSegment = KIVO_STREAM_TYPE_SEGMENT,
  kStreamDigitalEvent = KIVO_STREAM_TYPE_NEV_LEGACY_DIGEVENT,
};

enum KivoChannelType : uint8_t {
  KIVO_CHANNEL_TYPE_INVALID = 0,
  KIVO_CHANNEL_TYPE_CONTINUOUS = 1,
  KIVO_CHANNEL_TYPE_DIGITAL = 2,
};

enum KivoModuleRunState : uint8_t {
  KIVO_MODULE_RUNSTATE_ABSENT = 0,
  KIVO_MODULE_RUNSTATE_LOADING = 1,
  KIVO_MODULE_RUNSTATE_RUNNING = 2,
  KIVO_MODULE_RUNSTATE_PAUSED = 3,
  KIVO_MODULE_RUNSTATE_SHUTTING_DOWN = 4,
  KIVO_MODULE_RUNSTATE_TERMINATED = 5,
  KIVO_MODULE_RUNSTATE_UNRESPONSIVE = 6,
  KIVO_MODULE_RUNSTATE_UNKNOWN = 7,
  KIVO_MODULE_RUNSTATE_INVALID_ID = 8,
};

enum KivoProcessorRunState : uint8_t {
  KIVO_PROCESSOR_RUNSTATE_ABSENT = 0,
  KIVO_PROCESSOR_RUNSTATE_LOADING = 1,
  KIVO_PROCESSOR_RUNSTATE_RUNNING = 2,
  KIVO_PROCESSOR_RUNSTATE_PAUSED = 3,
  KIVO_PROCESSOR_RUNSTATE_SHUTTING_DOWN = 4,
  KIVO_PROCESSOR_RUNSTATE_TERMINATED = 5,
  KIVO_PROCESSOR_RUNSTATE_UNRESPONSIVE = 6,
  KIVO_PROCESSOR_RUNSTATE_UNKNOWN = 7,
  KIVO_PROCESSOR_RUNSTATE_INVALID_ID = 8,
};

// Module kinds (module descriptor offset 10).
enum KivoModuleKind : uint16_t {
  kModuleKindProcessor = 0,
  kModuleKindMicroElectrodes = 1,
  kModuleKindFrontEndByLocation = 2,  // "Micro Electrodes", addressed by front-end location
  kModuleKindStim = 3,
  kModuleKindAnalogInputs = 4,
  kModuleKindDigitalInputs = 5,
  kModuleKindSurfaceElectrodes = 6,
  kModuleKindSurfaceElectrodes2 = 7,
  kModuleKindUndefined = 8,
};

// Recording status of a recording trial descriptor (payload offset 50).
enum KivoRecordingStatus : uint32_t {
  kRecordingStopped = 1,
  kRecordingRecording = 2,
  kRecordingPaused = 3,
  kRecordingStopRequested = 4,
  kRecordingStartRequested = 5,
  kRecordingPauseRequested = 6,
  kRecordingUnpauseRequested = 7,
};

// Texts. Values outside a set answer the set's invalid text ("Invalid", "Invalid Module ID",
// "Invalid Processor ID", "Undefined").
const char* KivoStreamTypeText(uint32_t streamType);
const char* KivoChannelTypeText(uint32_t channelType);
const char* KivoModuleRunStateText(uint32_t runState);
const char* KivoProcessorRunStateText(uint32_t runState);
const char* KivoModuleKindText(uint32_t kind);
// "stopped" ... "unpause requested"; nullptr for 0 and values above 7 (an invalid status).
const char* KivoRecordingStatusText(uint32_t status);

}  // namespace kivo
