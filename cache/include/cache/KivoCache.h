#pragma once
// The system's live model of the instrument: the receiver of every packet the link reads
// (configuration into per-module stores, samples and events into rings, error messages
// into a queue, operators' trial descriptors into a table) and the answer to every query.
// One lock guards it all; each public query takes it for its whole run.
#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "cache/CacheMutex.h"
#include <string>
#include <utility>
#include <vector>

#include "cache/CachedProperty.h"
#include "cache/ErrorBuffer.h"
#include "cache/FilingSignal.h"
#include "cache/InstrumentClock.h"
#include "cache/KivoError.h"
#include "cache/ModuleData.h"
#include "cache/RingBudget.h"
#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoPacketReceiver.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/PropertyLocation.h"

class KivoCache : public kivo::KivoPacketReceiver {
 public:
  // Module ids are the header's module byte; the stores are indexed by it directly.
  static constexpr unsigned kMaxModules = 256;
  static constexpr unsigned kAnalogModule = kivo::kAnalogModule;
  static constexpr unsigned kDigitalModule = kivo::kDigitalModule;
  static constexpr unsigned kFirstAnalogElectrode = kivo::kFirstAnalogElectrode;
  static constexpr size_t kTrialDescriptorBytes = kivo::KivoRecordingTrialDescriptor::kLength;
  static constexpr float kDefaultSpikeThreshold = 6554.0f;
  static constexpr size_t kLabelRowBytes = 128;

  // Stored property payloads of all modules together: a full instrument reports about
  // 0.5 MB of configuration.
  static constexpr size_t kDefaultPropertyBytes = size_t{64} << 20;

  // `ringBudgetBytes` bounds the memory of all sample and event rings together,
  // `propertyBudgetBytes` that of all stored properties.
  explicit KivoCache(size_t ringBudgetBytes = RingBudget::DefaultBytes(),
                     size_t propertyBudgetBytes = kDefaultPropertyBytes);
  ~KivoCache() override;
  KivoCache(const KivoCache&) = delete;
  KivoCache& operator=(const KivoCache&) = delete;

  // ---- Packet intake (the link's receive thread)
  void ProcKivoPacket(const kivo::KivoPacket* packet) override;
  // The same for packets received together, under one taking of the lock.
  void ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) override;
  // The same for packets one operator sent: a trial descriptor among them is also filed
  // under the sender's id (GetTrialDescriptor(sender)), besides the address it came from.
  void ProcOperatorPackets(const kivo::KivoPacket* packets, size_t count, unsigned sender) override;

  // Signalled after the receive thread has filed configuration or operator packets, and
  // closed when the connection goes: the waits for answers sleep on it.
  FilingSignal& Filings() { return filings; }
  // Counts the batches in which the receive thread filed configuration or operator packets:
  // while it stays the same, nothing described by the instrument or an operator changed.
  uint64_t ConfigFilings() const { return configFilings.load(std::memory_order_acquire); }

  // ---- Initialisation and status
  bool IsInit() const { return initialised.load(std::memory_order_acquire); }
  bool HaveModules();
  bool HaveProperties();
  // 0 ready, 1 instrument not found, 2 modules missing, 3 properties missing,
  // 4 configuration changed, 5 complete but not yet initialised.
  int GetStatus();
  std::vector<int> GetBadModules();
  std::vector<int> GetMissingPropIds(int module);
  int GetNumProperties(int module);
  size_t RingBytesUsed();

  // ---- Instrument time
  unsigned GetTAVUTime();
  // What the intake made of the instrument's time stamps (InstrumentClock.h gives the rules).
  struct ClockCounts {
    uint64_t resets = 0;          // clock resets: every ring and sequence started again
    uint64_t droppedPackets = 0;  // packets not taken for an implausible time stamp
    uint32_t lastResetTime = 0;   // instrument time of the newest reset (when resets > 0)
  };
  ClockCounts GetClockCounts();

  // ---- Echoes that answer a write
  // A confirmed write notes this before it sends: the instrument time of the newest packet of
  // the processor's own module, and the clock resets so far. The instrument stamps every
  // packet with its clock, so its answer to the write is stamped at or after that time; an
  // echo stamped before it was made for something older (a late or repeated copy of an
  // earlier answer) and confirms nothing.
  struct EchoMark {
    uint32_t time = 0;
    uint64_t resets = 0;
    uint64_t filings = 0;  // properties filed before the write left
    bool known = false;    // no time packet yet: every echo filed after the write counts
  };
  EchoMark MarkForEcho();
  // Whether the stored report of (module, id) is stamped at or after the newest instrument
  // time seen (time and data packets): the answer to a write sent now could be made in the
  // same tick with the same bytes, and would then be taken for a copy and not filed. A
  // confirmed write waits until this is false (the clock moved on) before it leaves.
  bool ReportInNewestTick(unsigned module, unsigned id);
  // Losses the rings have seen: sequence gaps of segment and digital streams, and time
  // samples of continuous streams that never arrived (counted since each ring was made).
  struct StreamLosses {
    uint64_t gaps = 0;
    uint64_t missing = 0;
  };
  StreamLosses GetStreamLosses();
  // The longest time (nanoseconds) the receiving thread waited for the cache lock since the
  // previous call with `restart` (or since the cache was made): what readers cost the link.
  int64_t LongestReceiverLockWaitNs(bool restart = false) {
    return restart ? cacheMutex.TakeLongestReceiverWaitNs() : cacheMutex.LongestReceiverWaitNs();
  }
  // How late a stream's newest sample may be (beyond one sample period) before its windows
  // take it for stopped: packets of one instant can arrive in two receive batches, and a
  // reader between them must not see the later ones as missing. 10 ms of the 30 kHz clock.
  static constexpr uint32_t kLateTicks = 300;
  // Milliseconds since the receive path last handed the cache a packet of the instrument
  // (operators' packets do not count); negative before the first. Read without the lock:
  // the stamp is one relaxed atomic, set once per batch.
  double MsSinceLastPacket() const;

  // ---- Electrode index
  virtual int GetHWModule(unsigned electrode);

  // ---- Raw property access (confirmed writes)
  // The stored payload. Its storage stays allocated until the cache is destroyed (a longer
  // report of the property moves it to new storage and keeps the old), but every report
  // rewrites the bytes while the link runs: read them with CopyKivoProperty, or under
  // GetLock() through GetModuleDataLocked (this call takes the lock itself).
  virtual const void* GetKivoProperty(unsigned module, unsigned id);
  // A copy of the stored payload, taken under the lock; absent when the slot is empty.
  CachedProperty CopyKivoProperty(unsigned module, unsigned id);
  virtual void ClearKivoProperty(unsigned module, unsigned id);
  virtual size_t GetPropertySize(unsigned module, unsigned id);
  virtual std::pair<float, float> GetSpikeThreshValues(int electrode, int* module, int* id);

  // ---- Locking: holds the cache lock until the returned object is destroyed (no packet is
  // filed meanwhile). What may only be used under the lock asks for it as an argument and
  // throws std::logic_error when given a lock that does not hold this cache's mutex.
  using Lock = std::unique_lock<CacheMutex>;
  Lock GetLock() { return Lock(cacheMutex); }
  // Under the lock: was the stored (module, id) filed from a packet that can answer a write
  // sent after `mark`? It must have been filed after the mark was taken, and stamped at or
  // after the mark's time. An unstamped packet (time 0) and a clock reset since the mark pass
  // the stamp rule: nothing tells them apart from an answer.
  bool EchoIsFresh(const Lock& held, unsigned module, unsigned id, const EchoMark& mark);

  // The store of a module, or null; it and every view it gives may change with every
  // packet: use them only while `held` lives.
  ModuleData* GetModuleDataLocked(const Lock& held, unsigned module) const;

  // ---- Error messages of the instrument, drained while `held` lives.
  ErrorBuffer<1024>& GetErrorBuffer(const Lock& held);

  // ---- Electrode and module directory
  static unsigned GetElectrodeID(int port, int frontEnd, int channel);
  // -1 for a channel of module 33 whose label does not contain "In".
  static int GetElecIDByChanDesc(kivo::ByteView desc, unsigned module);
  static unsigned GetGUID(int a, int b, int c);
  static unsigned GetAddrByGUID(unsigned guid, unsigned* a, unsigned* b, unsigned* c);

  bool HaveElectrode(unsigned electrode);
  unsigned GetElecList(unsigned* out, unsigned max, const char* pattern);
  std::vector<int> GetModuleList();
  // Descriptor lookups answer a copy of the stored descriptor; absent when not found.
  CachedProperty GetTAVUModuleDesc();
  CachedProperty GetProcDesc();
  CachedProperty GetModuleDesc(unsigned electrode, int* module = nullptr);
  std::string GetFEVersion(int electrode);  // throws std::runtime_error
  bool HasStimRes(unsigned electrode);      // throws std::runtime_error
  int LookupModuleByLocation(unsigned location);
  std::map<int, PropertyLocation> GetStimAddr();

  // ---- Operators and their recording trial descriptors
  bool IsOperator(unsigned id);
  unsigned GetOperators(unsigned* out, unsigned max);
  // A copy (874 bytes) the caller owns; empty when there is none. id 0: the lowest id.
  std::vector<uint8_t> GetTrialDescriptor(unsigned id);
  void ResetTrialDescriptor(unsigned id);

  // Operators' answers paired with the requests that asked for them. Every operator answers
  // a trial descriptor request or write, and a request for everything, with its descriptor,
  // in order and without a request number; an answer known to come from operator n (see
  // ProcOperatorPackets) pays n's oldest request still open. A request open longer than
  // kTrialAnswerDue is taken as lost. Called before the request is sent; answers its
  // ticket (0 for kAllProcessors: a request every operator answers).
  static constexpr std::chrono::milliseconds kTrialAnswerDue{2500};
  uint64_t NoteTrialAsked(unsigned id);
  // A request that was not sent after all.
  void CancelTrialAsk(unsigned id, uint64_t ticket);
  // Operator id's descriptor once its answer to `ticket` has been filed (the newest it sent),
  // else empty.
  std::vector<uint8_t> TrialAnswerTo(unsigned id, uint64_t ticket);

  // ---- Property lookups. Each answers a copy of the stored payload (absent when not found);
  // `module` is written once the module is found, `id` only when the property is.
  // The selection lookups with `labels` also copy the item labels into 128-byte rows, at
  // most `maxLabels` of them (the caller's row count; each row NUL-terminated and
  // zero-padded). The row count is required: item counts come from the instrument.
  CachedProperty GetFastSettleStimComboBox(int electrode, int* module, int* id);
  CachedProperty GetFastSettleStimComboBox(int electrode, int* module, int* id, char (*labels)[128],
                                           unsigned maxLabels);
  CachedProperty GetFastSettleSourceComboBox(int electrode, int* module, int* id);
  CachedProperty GetFastSettleSourceComboBox(int electrode, int* module, int* id, char (*labels)[128],
                                             unsigned maxLabels);
  CachedProperty GetFastSettleStimDurFloat(int electrode, int* module, int* id);
  CachedProperty GetFastSettleDurFloat(int electrode, int* module, int* id);
  CachedProperty GetStimModuleEnable(int electrode, int* module, int* id);
  CachedProperty GetStimTriggerEnable(int electrode, int* module, int* id);
  CachedProperty GetStimScaleFloat(int electrode, int* module, int* id);
  CachedProperty GetStimTriggerSourceComboBox(int electrode, int* module, int* id);
  CachedProperty GetStimTriggerTypeComboBox(int electrode, int* module, int* id);
  CachedProperty GetStimEventTriggerMap(int electrode, int* module, int* id);
  CachedProperty GetStimResComboBox(int electrode, int* module, int* id);
  CachedProperty GetADC2PhysComboBox(int electrode, int* module, int* id);
  CachedProperty GetHwLowCornerComboBox(int electrode, int* module, int* id);
  CachedProperty GetDigitalCaptureBitChange(int* module, int* id);
  CachedProperty GetGlobalStimEnable(int* module, int* id);
  CachedProperty GetFilterComboBox(unsigned electrode, const char* name, int* module = nullptr,
                                   int* id = nullptr);
  CachedProperty GetSosFilterDesc(int electrode, const char* name, int choice, int* module = nullptr,
                                  int* id = nullptr);
  int GetFilterStrings(char (*dst)[128], int count, int electrode);
  int GetStreamStrings(char (*dst)[128], int count, int electrode);
  CachedProperty GetOutputStreamDesc(int electrode, const char* name, int* module = nullptr,
                                     int* stream = nullptr);
  int GetSignalEnableProp(int electrode, const char* name, int* module, int* id, int* channels);
  int GetDigIOSignalProp(int* module, int* id);
  // The calibration timestamp; pages 1.. are copied into `dst` (at most `dstWords` words,
  // whole pages of 128) when the timestamp is above 3. 0 when there is no calibration.
  unsigned GetStimCalibData(int electrode, uint16_t* dst, int* module, int* firstId,
                            size_t dstWords = 640);
  float GetSpikeConv(unsigned electrode);
  float GetStimConv(unsigned electrode);

  // ---- Continuous data queries
  // Windows of `count` samples: the newest ones with `startTime` 0, else those stored after
  // that instrument time. A sample the instrument never delivered reads as the missing
  // value -32768, converted like a stored one: before the stream's first sample, in a gap,
  // across a clock reset, and after the stream stopped. Windows are placed by the
  // instrument's time (the newest packet of any stream): a stream whose newest sample is
  // more than a sample period plus kLateTicks older has stopped, and its window ends at
  // the instrument's time with the samples it owes missing, aligned with the others
  // rather than shifted to its own newest sample. `*time` is the instrument time of the
  // window's first sample, modulo 2^32 like every instrument time (a window reaching back
  // before the clock's zero starts just below 2^32). Multi-electrode forms put electrode i's window at out + i x count
  // and answer the last window's count, -1 when an electrode, its module or its stream name
  // is unknown (the electrodes after it are not filled), 0 for an empty list.
  int GetContData(unsigned* time, float* out, unsigned count, unsigned electrode, unsigned module,
                  int stream, unsigned startTime, bool scale);
  int GetContDataRaw(unsigned* time, float* out, unsigned count, const unsigned* electrodes,
                     unsigned n, unsigned startTime);
  int GetContDataLFP(unsigned* time, float* out, unsigned count, const unsigned* electrodes,
                     unsigned n, unsigned startTime);
  int GetContDataEMG(unsigned* time, float* out, unsigned count, const unsigned* electrodes,
                     unsigned n, unsigned startTime);
  int GetContDataFloat(unsigned* time, float* out, unsigned count, const unsigned* electrodes,
                       unsigned n, unsigned startTime);
  int GetContDataHiFreqFloat(unsigned* time, float* out, unsigned count,
                             const unsigned* electrodes, unsigned n, unsigned startTime);
  // Hardware status counts, unscaled, multiplied by each channel's status factor.
  int GetContDataStatus(unsigned* time, float* out, unsigned count, const unsigned* electrodes,
                        unsigned n, unsigned startTime);
  // One window per source (an electrode's channel of a stream of a module, as the stream
  // lookups resolve it), every window planned and copied under one taking of the lock and
  // each ring read once for all its channels: the windows of one ring cover the same
  // instrument times. Window i goes to out + i x count; `delivered` (when given) receives
  // each window's count. `status` reads hardware status counts (unscaled, times each
  // channel's status factor); otherwise `scale` applies the rings' ADC factor. `*time` is
  // written as window after window would write it. Answers the last window's count.
  struct ContSource {
    unsigned electrode = 0;
    unsigned module = 0;
    int stream = -1;
  };
  int GetContDataWindows(unsigned* time, float* out, unsigned count, const ContSource* sources,
                         unsigned n, unsigned startTime, bool scale, bool status,
                         unsigned* delivered);
  // The same into windows of doubles, written in the same single pass over the rings: each
  // value is exactly the float the float form gives, widened.
  int GetContDataWindows(unsigned* time, double* out, unsigned count, const ContSource* sources,
                         unsigned n, unsigned startTime, bool scale, bool status,
                         unsigned* delivered);
  // All channels of a named stream of a module, one row of the stream's channel count per
  // time sample.
  int GetContDataByModule(unsigned* time, float* out, unsigned count, unsigned module,
                          const char* streamName, unsigned startTime, bool scale);

  // ---- Spike, stimulation and digital-event queries
  // Every read empties the buffers it reads. Electrode ids are 0-based; the block and
  // count forms throw std::runtime_error for an electrode not in the index.
  using SegmentBlock = SegmentDataBuffer::Block;
  using SegmentCounts = SegmentDataBuffer::Counts;
  SegmentBlock GetSegmentBlock(unsigned electrode, bool stim);
  SegmentCounts GetSegmentCountByElec(unsigned electrode, bool stim);
  // Whole list under one taking of the lock; an unknown electrode throws after the
  // buffers of the electrodes before it have been emptied.
  std::vector<SegmentBlock> GetSpikesByElec(std::vector<unsigned> electrodes);
  std::vector<SegmentBlock> GetStimDataByElec(std::vector<unsigned> electrodes);
  std::vector<SegmentCounts> GetSpikeCountsByElec(std::vector<unsigned> electrodes);
  std::vector<SegmentCounts> GetStimCountsByElec(std::vector<unsigned> electrodes);
  // Copying forms: at most min(max, 1024) records into `out` (and their sequence counters
  // into `sequences` when given); answer the events that arrived since the last read.
  int GetSegmentData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                     unsigned module, unsigned stream);
  int GetSpikeData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                   unsigned electrode);
  int GetStimData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                  unsigned electrode);
  int GetDigitalInput(kivo::KivoDigitalEventPacket* out, int* sequences, unsigned max);

 private:
  enum class ContQuery { kRaw, kLFP, kEMG, kFloat, kHiFreq, kStatus };
  // GetContDataWindows into windows of O (float or double).
  template <typename O>
  int WindowsInto(unsigned* time, O* out, unsigned count, const ContSource* sources, unsigned n,
                  unsigned startTime, bool scale, bool status, unsigned* delivered);
  int ContWindows(ContQuery query, unsigned* time, float* out, unsigned count,
                  const unsigned* electrodes, unsigned n, unsigned startTime);
  SegmentDataBuffer* SegmentBufferLocked(unsigned electrode, bool stim, const char* function);
  int SegmentDataLocked(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                        unsigned module, unsigned stream);

 protected:
  // Lock-free forms for callers that already hold the lock.
  bool HaveModulesLocked() const { return moduleCount == expectedModules; }
  bool HavePropertiesLocked() const;
  int HWModuleLocked(unsigned electrode) const;
  ModuleData* Module(unsigned id) const { return id < kMaxModules ? moduleSlots[id].get() : nullptr; }
  std::string FEVersionLocked(int electrode);
  kivo::ByteView ProcDescLocked() const;

 private:
  // Both run under the lock held by the dispatch.
  virtual void CheckInit();
  void BuildInternalData();
  void CheckHeld(const Lock& held, const char* function) const;
  void DispatchFast(const kivo::KivoPacket& packet);
  void Dispatch(const kivo::KivoPacket& packet);
  // Answers false when the dispatch ended early (no CheckInit afterwards).
  bool DispatchInstrument(const kivo::KivoPacket& packet);
  bool DispatchData(const kivo::KivoPacket& packet);
  void DispatchConfig(const kivo::KivoPacket& packet);
  void DispatchOperator(const kivo::KivoPacket& packet);
  void StoreTrialDescriptor(unsigned op, kivo::ByteView payload);
  // sender 0: not known to be one operator's.
  void FilePackets(const kivo::KivoPacket* packets, size_t count, unsigned sender);
  void RestartStreams();
  // Resolves the stream of `name` for an electrode's hardware module h (then h + 1).
  bool ResolveStream(int h, const char* name, bool allowAnalogFallthrough, int* module, int* stream);
  template <typename Accessor>
  // The copy is taken before the lock is released.
  CachedProperty NamedLookup(int electrode, int* module, int* id, Accessor accessor);
  void CopyItemLabels(const ModuleData& md, kivo::ByteView comboBox, char (*labels)[128], unsigned maxLabels) const;

  // First member: the stores give their ring memory back to it when they are destroyed.
  RingBudget ringBudget;
  RingBudget propertyBudget;
  // Module stores by module id (null when absent); `moduleCount` of them present.
  std::array<std::unique_ptr<ModuleData>, kMaxModules> moduleSlots;
  unsigned moduleCount = 0;
  std::map<uint32_t, uint32_t> electrodeModules;
  uint32_t tavuTime = 0;
  uint64_t propertyFilings = 0;  // properties filed so far: the order in which they came
  // steady_clock nanoseconds of the newest batch that held an instrument packet (0: none yet).
  std::atomic<int64_t> lastPacketNs{0};
  static bool FromInstrument(const kivo::KivoPacket& packet);
  void StampPacket();
  InstrumentClock clock;
  uint32_t expectedModules = 0xFFFFFFFFu;
  std::map<uint32_t, std::unique_ptr<std::array<uint8_t, kTrialDescriptorBytes>>> trialDescriptors;
  // Per operator id: its requests still open, oldest first, and the newest one paid.
  struct TrialLedger {
    struct Ask {
      uint64_t ticket;
      std::chrono::steady_clock::time_point at;
    };
    static constexpr size_t kOpen = 32;  // more open requests: the oldest is taken as lost
    std::array<Ask, kOpen> open{};
    size_t first = 0, count = 0;
    uint64_t nextTicket = 1, paidThrough = 0;
    void DropOverdue(std::chrono::steady_clock::time_point now);
    uint64_t Push(std::chrono::steady_clock::time_point now);
    void Pay(std::chrono::steady_clock::time_point now);
  };
  std::array<TrialLedger, 256> trialLedgers;
  std::atomic<bool> initialised{false};
  bool configValid = true;
  CacheMutex cacheMutex;
  ErrorBuffer<1024> errorBuffer;
  // Set under the lock when a batch filed configuration or operator packets.
  bool filedConfig = false;
  std::atomic<uint64_t> configFilings{0};
  void FiledConfig();
  FilingSignal filings;
};
