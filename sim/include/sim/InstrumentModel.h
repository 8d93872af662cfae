#pragma once
// The simulated Tavu instrument's configuration: every module with every property payload,
// coherent the way the instrument publishes it (module 0 with the processor descriptor at
// property 5, wired front ends on odd modules with their processing module one above, the
// analog module 33, the digital module 34 and a wireless "link-32" front end). The model is
// the live state too: writes change the stored payloads, and the data generator reads the
// stream enables from them. Tests use the accessors to find what lives where.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "sim/PropertyPayloads.h"

namespace kivo::sim {

constexpr int kMaxFrontEnds = 16;
// The instrument's numbering (protocol/KivoInstrumentLayout.h), under the simulator's names.
constexpr unsigned kAnalogElectrodeBase = kFirstAnalogElectrode;
constexpr int kChannelsPerFrontEnd = static_cast<int>(kivo::kChannelsPerFrontEnd);
// The name of the stimulation enable (a KivoBool): module 0's is the instrument's global one,
// each stimulation-capable front end has its own.
inline constexpr char kStimEnableName[] = "Stim Enable";

// The module kinds the simulated instrument uses.
enum ModuleKind : uint16_t {
  kKindProcessor = kModuleKindProcessor,
  kKindMicroElectrodes = kModuleKindMicroElectrodes,
  kKindWireless = kModuleKindFrontEndByLocation,
  kKindAnalog = kModuleKindAnalogInputs,
  kKindDigital = kModuleKindDigitalInputs,
  kKindUndefined = kModuleKindUndefined,
};

// One output stream of a module, as its descriptor says.
struct StreamInfo {
  uint8_t module = 0;
  uint8_t number = 0;        // 1-based position in the module's output-stream block
  uint16_t descId = 0;       // property id of the KivoOutputStreamDesc
  uint8_t type = 0;          // KivoStreamType of the descriptor
  uint8_t period = 0;        // ticks of the 30 kHz clock; 0: the stream sends nothing
  uint16_t channels = 0;
  uint16_t builtChannels = 0;  // channels it has signals and enables for (the most it can carry)
  uint16_t firstSignal = 0;  // property id of channel 0's KivoSignalDesc
  uint16_t firstEnable = 0;  // property id of channel 0's enable KivoBool (channels consecutive)
  std::string name;          // short name
  float conversion = 1.0f;
  bool offered = true;       // false: flagged not offered
  int channel = -1;          // per-channel segment streams: the front-end channel they carry
};

// One module: its payloads by property id and what the accessors need to find things.
struct ModuleInfo {
  uint8_t id = 0;
  uint16_t kind = 0;
  std::string label;
  int frontEnd = -1;  // wired front-end index 0..15 (front-end and processing modules), else -1
  bool stim = false;  // stimulation-capable front end
  std::vector<Bytes> props;
  std::vector<StreamInfo> streams;            // index = stream number - 1
  std::map<std::string, uint16_t> named;      // module-scope name -> described id
  std::map<std::string, uint16_t> filters;    // selection name -> KivoComboBox id
  uint16_t physicalFirst = 0, physicalCount = 0;
  uint16_t stimControlFirst = 0, stimControlCount = 0;
  uint16_t thresholdFirst = 0, thresholdCount = 0;
  uint16_t calibrationDesc = 0;               // id of the "Stim Calibration" module-scope descriptor
};

// The property reports of one module back to back (time 0), built once and kept in step
// with every change of the module's configuration, so that requests are answered from
// these bytes instead of building packets per request. Shared and immutable once handed
// out: a change copies them first, so queued answers keep what was requested.
struct ModuleReports {
  Bytes bytes;
  std::vector<uint32_t> offsets;  // report k is bytes [offsets[k], offsets[k + 1])
  size_t Count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  const uint8_t* Report(size_t k) const { return bytes.data() + offsets[k]; }
  size_t ReportBytes(size_t k) const { return offsets[k + 1] - offsets[k]; }
};

class InstrumentModel {
 public:
  struct Options {
    int frontEnds = 16;      // wired front ends, 0..16, 32 channels each
    int stimFrontEnds = 2;   // the first this many are stimulation-capable
    bool analog = true;      // module 33
    bool digital = true;     // module 34
    bool wireless = true;    // a "link-32" front end (kind 2) on module 35
    int wirelessSlot = 0;    // its front-end location index (0..15)
    std::string modelName = "Tavu 512";  // "Tolva" swaps location halves
    std::string serial = "TV-2026-0417";
    std::string executiveVersion = "7.4.2";
  };

  InstrumentModel() : InstrumentModel(Options{}) {}
  explicit InstrumentModel(const Options& options);

  const Options& options() const { return options_; }

  // Number of modules besides module 0 (the processor descriptor's count).
  size_t ModuleCount() const { return modules_.size() - 1; }
  // Every module id, ascending, module 0 included.
  std::vector<uint8_t> ModuleIds() const;
  const ModuleInfo* Module(unsigned id) const;
  // For changes beyond SetProperty: the module's kept reports are built again afterwards.
  ModuleInfo* MutableModule(unsigned id);
  size_t PropertyCount(unsigned module) const;
  size_t TotalPropertyCount() const;

  // The stored payload of a property, or null.
  const Bytes* Property(unsigned module, unsigned id) const;
  // Replaces a stored payload (a write the instrument accepts). False for unknown ids.
  bool SetProperty(unsigned module, unsigned id, const Bytes& payload);

  // The full configuration packet (processor 1, stream 0) reporting one property.
  Bytes ConfigPacket(unsigned module, unsigned id, uint32_t time = 0) const;
  // The reports of every property of a module (null for an unknown module), and a number
  // that changes with every change of the module's configuration (of any module's for
  // kAllModules, which no module has as its id).
  std::shared_ptr<const ModuleReports> Reports(unsigned module) const;
  uint64_t Version(unsigned module) const { return module < versions_.size() ? versions_[module] : 0; }
  // Every property of every module in module order: module 0 (processor descriptor
  // included) first, each module's descriptor before its other properties.
  std::vector<Bytes> ConfigPackets(uint32_t time = 0) const;

  // Numbering.
  static uint8_t FrontEndModule(int frontEnd) { return static_cast<uint8_t>(2 * frontEnd + 1); }
  static uint8_t ProcessingModule(int frontEnd) { return static_cast<uint8_t>(2 * frontEnd + 2); }
  static unsigned ElectrodeId(int port, int frontEnd, int channel) {
    return static_cast<unsigned>(port * 128 + frontEnd * 32 + channel);
  }
  static constexpr uint8_t kWirelessModule = 35;

  // Electrodes of the electrode index (wired channels, then analog inputs), ascending.
  std::vector<unsigned> Electrodes() const;
  // The module that carries an electrode, or -1.
  int ElectrodeModule(unsigned electrode) const;

  // The stream of a module by short name (first descriptor for per-channel streams), or null.
  const StreamInfo* FindStream(unsigned module, const std::string& name) const;
  const StreamInfo* Stream(unsigned module, unsigned number) const;
  // The id a module-scope descriptor names, or -1.
  int NamedProperty(unsigned module, const std::string& name) const;
  // The id of the instrument's global stimulation enable (module 0), or -1.
  int GlobalStimEnable() const { return NamedProperty(kProcessorModule, kStimEnableName); }
  // The KivoComboBox id of a filter selection ("LFP Filter", "Spike Filter"), or -1.
  int FilterSelection(unsigned module, const std::string& name) const;
  // True when the stream's channel-0 signal is enabled (the instrument streams it then).
  bool StreamEnabled(unsigned module, unsigned number) const;
  // Sets every signal enable of a stream.
  void SetStreamEnabled(unsigned module, unsigned number, bool enabled);

  // Configuration changes on demand.
  // Adds a module (kind 8, a few properties) after the highest id; answers its id.
  uint8_t AddSpareModule();
  // Changes one stream's sample period (its descriptor changes); false when unknown.
  bool ChangeStreamPeriod(unsigned module, unsigned number, uint8_t period);
  // Re-describes one stream with another channel count, from 1 to the channels it was built
  // with (its descriptor changes; its data follow); false when unknown or out of range.
  bool ChangeStreamChannels(unsigned module, unsigned number, uint16_t channels);

 private:
  class Builder;
  void Build();
  void UpdateProcessorDesc();
  ModuleInfo* Find(unsigned id);
  // A module's configuration changed: property `id` (kept reports are brought in step), or
  // anything (id < 0: kept reports are dropped and built again when next asked for).
  void Changed(unsigned module, int id = -1);

  Options options_;
  std::vector<ModuleInfo> modules_;        // ascending by id
  std::vector<int> index_ = std::vector<int>(256, -1);  // module id -> position
  mutable std::vector<std::shared_ptr<ModuleReports>> reports_ = std::vector<std::shared_ptr<ModuleReports>>(256);
  std::vector<uint64_t> versions_ = std::vector<uint64_t>(256, 0);
};

}  // namespace kivo::sim
