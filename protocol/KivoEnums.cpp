/*
 * Turns protocol enumeration values into display texts by indexing fixed tables, each lookup
 * falling back to a chosen text when the value is past the table's end.
 */
#include "protocol/KivoEnums.h"

#include <cstddef>

namespace kivo {
namespace {

template <size_t N>
const char* Pick(const char* const (&texts)[N], uint32_t value, const char* otherwise) {
  // The value is unsigned, so this one upper-bound check covers every out-of-range input.
  return value < N ? texts[value] : otherwise;
}

}  // namespace

const char* KivoStreamTypeText(uint32_t streamType) {
  static const char* const kTexts[] = {"Invalid", "Continuous", "Spike",       "Digital", "Digest",
                                       "Multi-Part", "Nev Legacy", "Proprietary", "Float"};
  return Pick(kTexts, streamType, kTexts[0]);
}

const char* KivoChannelTypeText(uint32_t channelType) {
  static const char* const kTexts[] = {"Invalid", "Continuous", "Digital"};
  return Pick(kTexts, channelType, kTexts[0]);
}

const char* KivoModuleRunStateText(uint32_t runState) {
  static const char* const kTexts[] = {"Absent",     "Loading",      "Running", "Paused",
                                       "Shutting Down", "Terminated", "Unresponsive", "Unknown",
                                       "Invalid Module ID"};
  // Out-of-range states fall back to "Invalid Module ID", the table's last entry, not to its
  // first.
  return Pick(kTexts, runState, kTexts[8]);
}

const char* KivoProcessorRunStateText(uint32_t runState) {
  // Values at or past the processor's invalid id get their own text; all lower values share the
  // module table, including its out-of-range fallback.
  if (runState >= KIVO_PROCESSOR_RUNSTATE_INVALID_ID) return "Invalid Processor ID";
  return KivoModuleRunStateText(runState);
}

const char* KivoModuleKindText(uint32_t kind) {
  static const char* const kTexts[] = {"Processor",          "Micro Electrodes", "Micro Electrodes",
                                       "Stim",               "Analog Inputs",    "Digital Inputs",
                                       "Surface Electrodes", "Surface Electrodes", "Undefined"};
  // Kinds past the table read as "Undefined".
  return Pick(kTexts, kind, kTexts[8]);
}

const char* KivoRecordingStatusText(uint32_t status) {
  static const char* const kTexts[] = {nullptr,          "stopped",         "recording",
                                       "paused",         "stop requested",  "start requested",
                                       "pause requested", "unpause requested"};
  // Both 0 and out-of-range statuses give a null pointer, so callers must check before printing.
  return Pick(kTexts, status, nullptr);
}

}  // namespace kivo
