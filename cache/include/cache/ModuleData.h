#pragma once
// The cache's record of one instrument module: a byte-exact copy of every property it has
// reported, the indexes that find streams, filters and named settings by name, and the
// sample and event rings of its output streams. No lock of its own: every call happens
// under the cache lock. Stored payloads never move or go away while the store lives (a
// longer report gets new storage and the old is kept), so a view stays readable memory;
// its bytes change with every report, so it is read under the lock.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "cache/ContDataBuffer.h"
#include "cache/RingBudget.h"
#include "cache/SpikeDataBuffer.h"
#include "protocol/ByteView.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoProperty.h"

using SegmentDataBuffer = SpikeDataBuffer<kivo::KivoSegmentDataPacketFixed>;
using DigitalEventBuffer = SpikeDataBuffer<kivo::KivoDigitalEventPacket>;

// The filter key of a selection name: lower case, cut at the first " filter"
// ("Spike Filter" -> "spike", "LFP Filter" -> "lfp").
std::string FilterKeyPrep(const char* name);

class ModuleData {
 public:
  // The module-scope settings found by name; the order is that of their slots.
  enum NamedProperty {
    kStimEnable,
    kStimTrigger,
    kStimScale,
    kStimSource,
    kStimType,
    kStimEventTriggerMap,
    kStimCalibration,
    kFastSettleSource,
    kFastSettleStim,
    kFastSettleStimDuration,
    kFastSettleDuration,
    kCaptureAnyParallelBitChange,
    kStimResolution,
    kAdcToPhysicalUnitsSelector,
    kHardwareFilterHighPassCorner,
    // From here on the ids start at -1 (absent) instead of 0.
    kImpedanceCycle,
    kImpedanceFreqList,
    kImpedanceCurrentList,
    kImpedanceMeasurements,
    kImpedanceControl,
    kImplantSearchTrigger,
    kImplantStatus,
    kTransceiverCommand,
    kNamedPropertyCount
  };
  static const char* NamedPropertyName(NamedProperty which);

  // Stream numbers that data packets can name (the header's stream byte).
  static constexpr unsigned kMaxStreams = 256;
  // Module descriptors are 344 bytes.
  static constexpr size_t kModuleDescBytes = 344;
  // Rings created per event stream, and the length of continuous rings in instrument ticks.
  static constexpr unsigned kEventRingSlots = 1024;
  static constexpr unsigned kContRingTicks = 150000;  // 5 seconds of the 30 kHz clock

  // An empty store without slots when `moduleDesc` is empty; otherwise N slots (N from
  // the descriptor), slot 0 holding the descriptor. Rings are charged to `rings`, the slot
  // table and stored payloads to `properties` (unlimited private budgets when not given):
  // a store whose slot table would pass its budget gets no slots, a payload that would
  // pass it is not stored.
  explicit ModuleData(kivo::ByteView moduleDesc, RingBudget* rings = nullptr,
                      RingBudget* properties = nullptr);
  virtual ~ModuleData();
  ModuleData(const ModuleData&) = delete;
  ModuleData& operator=(const ModuleData&) = delete;

  // Files one configuration packet of this module.
  void AddKivoProperty(const kivo::KivoConfigPacket* packet);
  bool HaveProperties() const;
  std::vector<int> GetMissingPropIds() const;
  unsigned GetNumProperties() const { return static_cast<unsigned>(slots_.size()); }
  unsigned GetReceivedCount() const { return received_; }

  // Raw access. A view is empty (data() null) when the property is absent.
  kivo::ByteView GetKivoProperty(int id) const;
  size_t GetPropertySize(unsigned id) const;
  // The instrument time stamped on the packet that last filed property `id` (0 when none).
  uint32_t GetPropertyStamp(unsigned id) const { return id < stamps_.size() ? stamps_[id] : 0; }
  // The cache's count of filed properties when property `id` was last filed (0: never).
  void NotePropertyFiled(unsigned id, uint64_t filing) {
    if (id < filings_.size()) filings_[id] = filing;
  }
  uint64_t GetPropertyFiling(unsigned id) const { return id < filings_.size() ? filings_[id] : 0; }
  // A report of `id` stamped `time` is older than the one stored (both stamped: 0 is no stamp).
  bool IsOlderReport(unsigned id, uint32_t time) const {
    const uint32_t stored = GetPropertyStamp(id);
    return stored != 0 && time != 0 && static_cast<int32_t>(time - stored) < 0;
  }
  // A digest of a report's payload bytes (64-bit FNV-1a): equal reports, equal digests.
  static uint64_t ReportDigest(kivo::ByteView payload);
  // Whether a report of `id` stamped `time` with payload digest `digest` is a copy of one
  // already filed: stamped before the stored one (IsOlderReport), or stamped in the stored
  // one's tick with the bytes of a report filed in that tick (the network repeated it, or
  // delayed it behind a later report of the same tick). Unstamped reports are never copies.
  bool IsCopiedReport(unsigned id, uint32_t time, uint64_t digest) const;
  // Notes, before it is filed, that a report of `id` stamped `time` with `digest` is filed:
  // the record of the tick's reports goes on while the stamp stays, and starts again when it
  // moves.
  void NoteReportDigest(unsigned id, uint32_t time, uint64_t digest);
  // After a clock reset: no stored stamp orders the reports that follow.
  void ForgetStamps() {
    std::fill(stamps_.begin(), stamps_.end(), 0u);
    tickDigests_.clear();
  }
  void ClearProperty(unsigned id);
  // Zeroes `bytes` bytes of the stored property from offset `from`, within its length.
  void ClearPropertyBytes(unsigned id, size_t from, size_t bytes);
  kivo::ByteView GetWordArray(int id) const { return GetKivoProperty(id); }
  kivo::ByteView GetModuleDesc() const { return GetKivoProperty(0); }

  // Module descriptor fields (0 / empty when absent).
  unsigned ModuleKind() const;
  std::string ModuleLabel() const;

  // Structure lookups.
  kivo::ByteView GetOutputStreamBlockDesc() const;
  kivo::ByteView GetPhysicalChannelBlockDesc() const;
  kivo::ByteView GetModuleScopePropertyBlockDesc() const;
  kivo::ByteView GetBlockDesc(unsigned type) const;
  kivo::ByteView GetPropertyBlockDesc(const std::string& name) const;
  kivo::ByteView GetStimControlBlockDesc() const;
  kivo::ByteView GetSpikeThreshValuesBlockDesc() const;

  // Streams and signals (stream numbers count from 1 within the output-stream block).
  kivo::ByteView GetOutputStreamDesc(unsigned s) const;
  virtual int GetStreamId(const std::string& name) const;
  // What the stream's name says: 1 for "hi-res" and "hifreq", 0 for any other name, -1 when
  // no name maps to s. Which ring a stream's samples go to is GetSampleKind, not this.
  int IsFloatStream(int s) const;
  std::vector<std::string> GetStreamStrings() const;
  kivo::ByteView GetSignalEnableProp(int s, int* id) const;
  kivo::ByteView GetPhysChanDesc(int s, int channel) const;

  // Buffers.
  // The kind of samples stream s carries, decided once from the first continuous, digest
  // or float descriptor of s (its stream type), when its ring is made. Intake and queries
  // both go by it, so a stream's samples always land in the ring its readers read.
  enum class SampleKind : int8_t { kNone, kShort, kFloat };
  SampleKind GetSampleKind(unsigned s) const { return s < kMaxStreams ? streams_[s].kind : SampleKind::kNone; }
  ContDataBuffer<short>* GetContDataBuffer(unsigned s) const {
    return s < kMaxStreams ? streams_[s].cont.get() : nullptr;
  }
  ContDataBuffer<float>* GetFloatDataBuffer(unsigned s) const {
    return s < kMaxStreams ? streams_[s].flt.get() : nullptr;
  }
  virtual SegmentDataBuffer* GetSpikeDataBuffer(unsigned s) const {
    return s < kMaxStreams ? streams_[s].seg.get() : nullptr;
  }
  DigitalEventBuffer* GetEventDataBuffer() const { return digitalCount_ == 1 ? soleDigital_ : nullptr; }
  // Channel count of the short / float ring of stream s (0 when there is none).
  unsigned ContChannels(unsigned s) const { return s < kMaxStreams ? streams_[s].contChannels : 0; }
  unsigned FloatChannels(unsigned s) const { return s < kMaxStreams ? streams_[s].floatChannels : 0; }
  // Adds the module's sequence gaps (segment and digital streams) and missing time samples
  // (continuous streams) since its rings were made.
  void AddLosses(uint64_t* gaps, uint64_t* missing) const;
  unsigned GetTAVUTime() const;
  // The instrument's clock was reset: every sample ring and event sequence of the module
  // starts again at the next packet.
  void RestartStreams();
  // A descriptor changed what a ring was made for (a stream's channel count): its samples
  // no longer fit the ring. Set for good; the cache takes it for a configuration change.
  bool ConfigChanged() const { return configChanged_; }

  // Filters.
  kivo::ByteView GetFilterComboBox(const char* name, int* id) const;
  kivo::ByteView GetSosFilterDesc(const char* name, int choice, int* id) const;
  std::vector<std::string> GetFilterStrings() const;

  // Thresholds and calibration.
  virtual kivo::ByteView GetSpikeThreshValues(int index, int* id) const;
  kivo::ByteView GetStimCalibTable(int* firstId = nullptr, int* pages = nullptr) const;

  // Named settings: the stored payload, its id through `id` when found.
  kivo::ByteView GetStimEnableBool(int* id = nullptr) const { return Named(kStimEnable, id); }
  kivo::ByteView GetStimTriggerBool(int* id = nullptr) const { return Named(kStimTrigger, id); }
  kivo::ByteView GetStimScaleFloat(int* id = nullptr) const { return Named(kStimScale, id); }
  kivo::ByteView GetStimTriggerSourceComboBox(int* id = nullptr) const { return Named(kStimSource, id); }
  kivo::ByteView GetStimTriggerTypeComboBox(int* id = nullptr) const { return Named(kStimType, id); }
  kivo::ByteView GetStimEventTriggerMap(int* id = nullptr) const { return Named(kStimEventTriggerMap, id); }
  kivo::ByteView GetFastSettleSourceComboBox(int* id = nullptr) const { return Named(kFastSettleSource, id); }
  kivo::ByteView GetFastSettleStimComboBox(int* id = nullptr) const { return Named(kFastSettleStim, id); }
  kivo::ByteView GetFastSettleStimDurFloat(int* id = nullptr) const { return Named(kFastSettleStimDuration, id); }
  kivo::ByteView GetFastSettleDurFloat(int* id = nullptr) const { return Named(kFastSettleDuration, id); }
  kivo::ByteView GetDigitalBitChangeBool(int* id = nullptr) const { return Named(kCaptureAnyParallelBitChange, id); }
  kivo::ByteView GetStimResComboBox(int* id = nullptr) const { return Named(kStimResolution, id); }
  kivo::ByteView GetADC2PhysComboBox(int* id = nullptr) const { return Named(kAdcToPhysicalUnitsSelector, id); }
  kivo::ByteView GetHwLowCornerComboBox(int* id = nullptr) const;

  // The id stored for a named setting (0 or -1 when absent, as its initial value says).
  int NamedId(NamedProperty which) const { return namedIds_[which]; }
  bool HaveImpedancePropertyIds() const;

 private:
  // Everything the module keeps per stream number of a data packet.
  struct StreamSlot {
    std::unique_ptr<ContDataBuffer<short>> cont;
    std::unique_ptr<ContDataBuffer<float>> flt;
    std::unique_ptr<SegmentDataBuffer> seg;
    unsigned contChannels = 0;
    unsigned floatChannels = 0;
    SampleKind kind = SampleKind::kNone;
  };
  enum BufferKind { kShortRing, kFloatRing, kSegmentRing, kDigitalRing };

  kivo::ByteView Slot(size_t id) const;
  kivo::ByteView Named(NamedProperty which, int* id) const;
  kivo::ByteView FindBlockByType(unsigned type, unsigned lastId) const;
  unsigned BlockBound() const;
  void OnOutputStreamDesc(unsigned id, kivo::ByteView desc);
  void OnModuleScopeDesc(unsigned id, kivo::ByteView desc);
  void RegisterStreamName(const std::string& name, int s);
  bool ChargeRing(size_t bytes, unsigned s, const char* what);
  bool ChargeProperty(size_t bytes);

  std::vector<std::unique_ptr<uint8_t[]>> slots_;
  std::vector<uint64_t> sizes_;
  std::vector<uint32_t> stamps_;   // the `time` of the packet that filed each property
  std::vector<uint64_t> filings_;  // when each property was last filed (the cache's count)
  std::vector<uint64_t> digests_;  // the digest of each property's stored report
  // Digests of the earlier reports filed in the stored report's tick, for the few properties
  // reported more than once in one tick (at most kTickDigests each, the newest kept).
  static constexpr size_t kTickDigests = 8;
  std::unordered_map<unsigned, std::vector<uint64_t>> tickDigests_;
  // Storage of payloads that a longer report replaced, kept for the store's life.
  std::vector<std::unique_ptr<uint8_t[]>> retired_;
  std::map<std::string, int> streamNames_;
  std::map<std::string, int> filterNames_;
  std::array<int, kNamedPropertyCount> namedIds_{};
  uint32_t received_ = 0;
  // Ring ownership by stream number; descriptors already acted on by kind, so that a
  // repeated descriptor creates nothing and renames nothing.
  std::array<StreamSlot, kMaxStreams> streams_;
  std::set<std::pair<int, unsigned>> handled_;
  std::vector<unsigned> contStreams_;  // numbers with a short ring, ascending (time walk)
  // Digital event rings are found by count, not by stream number, so any number is kept.
  std::map<unsigned, std::unique_ptr<DigitalEventBuffer>> digital_;
  unsigned digitalCount_ = 0;
  DigitalEventBuffer* soleDigital_ = nullptr;
  std::unique_ptr<RingBudget> ownBudget_;
  std::unique_ptr<RingBudget> ownPropertyBudget_;
  RingBudget* budget_;
  RingBudget* propertyBudget_;
  size_t charged_ = 0;
  size_t propertyCharged_ = 0;
  bool propertyRefused_ = false;  // the one diagnostic line has been printed
  bool configChanged_ = false;
};
