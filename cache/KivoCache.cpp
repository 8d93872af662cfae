#include "cache/KivoCache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/KivoDataPackets.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoStreamDescriptors.h"

using kivo::ByteView;
using kivo::KivoPacket;

namespace {

constexpr uint8_t kTypeModuleDesc = kivo::TypeByte(kivo::KivoTypeId::KivoModuleDesc);
constexpr uint8_t kTypeProcessorDesc = kivo::TypeByte(kivo::KivoTypeId::KivoProcessorDesc);
constexpr uint8_t kTypeRecordingTrialDescriptor = kivo::TypeByte(kivo::KivoTypeId::KivoRecordingTrialDescriptor);
constexpr uint8_t kHighestNonOperator = 128;

}  // namespace

KivoCache::KivoCache(size_t ringBudgetBytes, size_t propertyBudgetBytes)
    : ringBudget(ringBudgetBytes), propertyBudget(propertyBudgetBytes) {}

KivoCache::~KivoCache() {
  trialDescriptors.clear();
  for (auto& slot : moduleSlots) slot.reset();
}

// ---- Packet intake

// Nearly every packet is data of a front-end module for an initialised cache: no clock
// packet, no configuration, and nothing to check for initialisation afterwards. That path is
// taken here, in the loop over a batch; everything else goes through Dispatch.
inline void KivoCache::DispatchFast(const KivoPacket& packet) {
  const ByteView bytes = packet.Bytes();
  if (bytes.size() >= kivo::kHeaderBytes) {
    const uint8_t* header = bytes.data();
    if (header[1] == kivo::kInstrumentProcessor && header[2] != 0 && header[3] != 0 &&
        initialised.load(std::memory_order_relaxed)) {
      DispatchData(packet);
      return;
    }
  }
  Dispatch(packet);
}

void KivoCache::ProcKivoPacket(const KivoPacket* packet) {
  if (!packet) return;
  if (FromInstrument(*packet)) StampPacket();
  bool filed = false;
  {
    const ReceiverLock lock(cacheMutex);
    DispatchFast(*packet);
    filed = filedConfig;
    filedConfig = false;
  }
  // Waits for an answer look again; nothing to do when nobody waits.
  if (filed) FiledConfig();
}

void KivoCache::ProcKivoPackets(const KivoPacket* packets, size_t count) { FilePackets(packets, count, 0); }

void KivoCache::ProcOperatorPackets(const KivoPacket* packets, size_t count, unsigned sender) {
  FilePackets(packets, count, sender > kHighestNonOperator && sender < kivo::kAllProcessors ? sender : 0);
}

void KivoCache::FilePackets(const KivoPacket* packets, size_t count, unsigned sender) {
  if (!packets || count == 0) return;
  bool instrument = false;
  bool filed = false;
  {
    const ReceiverLock lock(cacheMutex);
    for (size_t i = 0; i < count; ++i) {
      instrument = instrument || FromInstrument(packets[i]);
      DispatchFast(packets[i]);
      // An answer at the trial-descriptor address whose sender is known is that operator's
      // descriptor too: filed under its id as well, so that an exchange with one operator
      // never takes another's answer.
      if (sender != 0 && packets[i].Valid() && packets[i].processor() == kivo::kTrialDescriptorProcessor &&
          packets[i].Payload().U8(1).value_or(0) == kTypeRecordingTrialDescriptor) {
        StoreTrialDescriptor(sender, packets[i].Payload());
        trialLedgers[sender].Pay(std::chrono::steady_clock::now());
      }
    }
    filed = filedConfig;
    filedConfig = false;
  }
  if (instrument) StampPacket();
  // Waits for an answer look again; nothing to do when nobody waits.
  if (filed) FiledConfig();
}

void KivoCache::FiledConfig() {
  configFilings.fetch_add(1, std::memory_order_release);
  filings.Filed();
}

void KivoCache::Dispatch(const KivoPacket& packet) {
  // A packet shorter than its header carries nothing that can be read.
  if (!packet.Valid()) return;
  const uint8_t* header = packet.Bytes().data();
  bool complete = true;
  if (header[1] == kivo::kInstrumentProcessor)
    complete = DispatchInstrument(packet);
  else
    DispatchOperator(packet);
  if (complete && !initialised.load(std::memory_order_relaxed)) CheckInit();
}

bool KivoCache::DispatchInstrument(const KivoPacket& packet) {
  const uint8_t* header = packet.Bytes().data();  // at least 12 bytes (checked by Dispatch)
  // Every packet of the processor's own module carries the instrument's time; a stray time
  // is not taken, a confirmed step back restarts every stream.
  if (header[2] == 0) {
    const uint32_t time = kivo::LoadLE32(header + 4);
    const InstrumentClock::Verdict verdict = clock.OnClockPacket(time);
    if (verdict == InstrumentClock::Verdict::kReset) RestartStreams();
    if (verdict != InstrumentClock::Verdict::kDrop) tavuTime = time;
  }
  if (header[3] == 0) {
    DispatchConfig(packet);
    return true;
  }
  return DispatchData(packet);
}

void KivoCache::DispatchConfig(const KivoPacket& packet) {
  filedConfig = true;
  const ByteView payload = packet.Payload();
  const unsigned module = packet.module();
  if (packet.propertyModule() == 0 && packet.propertyId() == kivo::kErrorMessageProperty) {
    errorBuffer.Push(payload);
  } else if (ModuleData* md = Module(module)) {
    const kivo::KivoConfigPacket config(packet);
    // A report stamped before the one stored, or one with the bytes and tick of a report
    // already filed, is a late or repeated copy of an older one (the network delayed or
    // doubled it): it would put back a value the instrument has since changed, or pass for
    // the answer to a write sent after the original. It is not filed.
    const uint64_t digest = ModuleData::ReportDigest(payload);
    if (md->IsCopiedReport(config.propertyId(), packet.time(), digest)) return;
    md->NoteReportDigest(config.propertyId(), packet.time(), digest);
    md->AddKivoProperty(&config);
    md->NotePropertyFiled(config.propertyId(), ++propertyFilings);
    // A stream re-described so that its samples no longer fit its ring.
    if (md->ConfigChanged()) configValid = false;
  } else {
    initialised.store(false, std::memory_order_release);
  }

  switch (payload.U8(1).value_or(0)) {
    case kTypeProcessorDesc:
      if (const auto count = kivo::KivoProcessorDesc(payload).moduleCount())
        expectedModules = uint32_t{*count} + 1;
      break;
    case kTypeModuleDesc:
      if (!Module(module)) {
        moduleSlots[module] = std::make_unique<ModuleData>(payload, &ringBudget, &propertyBudget);
        ++moduleCount;
      }
      break;
    default:
      break;
  }
}

bool KivoCache::DispatchData(const KivoPacket& packet) {
  if (!initialised.load(std::memory_order_relaxed)) return true;
  const ByteView bytes = packet.Bytes();
  const uint8_t* header = bytes.data();  // at least 12 bytes (checked by Dispatch)
  const uint8_t module = header[2];
  const uint8_t s = header[3];
  ModuleData* md = moduleSlots[module].get();
  if (!md) {
    configValid = false;
    return false;
  }
  if (module == 0) return true;
  // A time stamp far from the instrument clock is not stored (one corrupt packet would
  // otherwise blank a ring and blind it to the real samples after it).
  const uint32_t time = kivo::LoadLE32(header + 4);
  switch (clock.OnDataPacket(time)) {
    case InstrumentClock::Verdict::kAccept:
      break;
    case InstrumentClock::Verdict::kDrop:
      return true;
    case InstrumentClock::Verdict::kReset:
      RestartStreams();
      break;
  }

  switch (header[8]) {
    case kivo::kStreamContinuous: {
      if (header[10] & kivo::kContinuousFlagMask) return false;
      const ByteView payload(header + kivo::kHeaderBytes, bytes.size() - kivo::kHeaderBytes);
      // The ring of the kind the stream's descriptor gave it; samples of a stream without
      // a ring mean the configuration is not the one described.
      ContDataBuffer<float>* floats = nullptr;
      ContDataBuffer<short>* shorts = nullptr;
      switch (md->GetSampleKind(s)) {
        case ModuleData::SampleKind::kFloat: floats = md->GetFloatDataBuffer(s); break;
        case ModuleData::SampleKind::kShort: shorts = md->GetContDataBuffer(s); break;
        case ModuleData::SampleKind::kNone: break;
      }
      if (floats) {
        floats->AddTimeSample(payload, time);  // a payload short of one sample is dropped
      } else if (shorts) {
        shorts->AddTimeSample(payload, time);
      } else {
        configValid = false;
      }
      return true;
    }
    case kivo::kStreamSegment: {
      SegmentDataBuffer* ring = md->GetSpikeDataBuffer(s);
      // A packet shorter than the record it should carry is dropped.
      if (!ring || bytes.size() < kivo::KivoSegmentDataPacketFixed::kBytes) return true;
      ring->AddEventPacket(bytes, kivo::LoadLE16(header + 10));
      return true;
    }
    case kivo::kStreamDigitalEvent: {
      const ModuleData* digital = Module(kDigitalModule);
      DigitalEventBuffer* ring = digital ? digital->GetEventDataBuffer() : nullptr;
      if (!ring || bytes.size() < kivo::KivoDigitalEventPacket::kBytes) return true;
      ring->AddEventPacket(bytes, kivo::LoadLE16(header + 10));
      return true;
    }
    default:
      return true;
  }
}

void KivoCache::DispatchOperator(const KivoPacket& packet) {
  filedConfig = true;
  const unsigned op = packet.processor();
  if (op > kHighestNonOperator) trialDescriptors.emplace(op, nullptr);
  StoreTrialDescriptor(op, packet.Payload());
}

void KivoCache::StoreTrialDescriptor(unsigned op, ByteView payload) {
  if (payload.U8(1).value_or(0) != kTypeRecordingTrialDescriptor) return;
  auto& stored = trialDescriptors[op];
  if (!stored) stored = std::make_unique<std::array<uint8_t, kTrialDescriptorBytes>>();
  // A shorter descriptor is copied as far as it reaches, the rest zero.
  const size_t n = std::min(payload.size(), kTrialDescriptorBytes);
  std::memcpy(stored->data(), payload.data(), n);
  std::memset(stored->data() + n, 0, kTrialDescriptorBytes - n);
}

// ---- Initialisation and status

bool KivoCache::HaveModules() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return HaveModulesLocked();
}

bool KivoCache::HaveProperties() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return HavePropertiesLocked();
}

bool KivoCache::HavePropertiesLocked() const {
  if (!HaveModulesLocked()) return false;
  for (const auto& md : moduleSlots)
    if (md && !md->HaveProperties()) return false;
  return true;
}

void KivoCache::CheckInit() {
  if (moduleCount != expectedModules || !HavePropertiesLocked()) return;
  BuildInternalData();
  initialised.store(true, std::memory_order_release);
}

void KivoCache::BuildInternalData() {
  for (unsigned id = 0; id < kMaxModules; ++id) {
    const ModuleData* md = Module(id);
    if (!md) continue;
    const unsigned kind = md->ModuleKind();
    const bool electrodes = kind == kivo::kModuleKindMicroElectrodes || kind == kivo::kModuleKindSurfaceElectrodes;
    const bool analog = kind == kivo::kModuleKindAnalogInputs;
    if (!electrodes && !analog) continue;
    const kivo::KivoPropertyBlockDesc block(md->GetPhysicalChannelBlockDesc());
    const auto first = block.firstId();
    const auto count = block.count();
    if (!first || !count) continue;
    for (unsigned k = 0; k < *count; ++k) {
      const kivo::KivoPhysicalChannelDesc chan(md->GetKivoProperty(static_cast<int>(*first + k)));
      const auto port = chan.port();
      const auto fe = chan.frontEnd();
      const auto c = chan.channel();
      if (!c) continue;
      if (electrodes) {
        if (!port || !fe) continue;
        electrodeModules[GetElectrodeID(*port, *fe, *c)] = id;
      } else if (chan.label().find("Out") == std::string::npos) {
        electrodeModules[kFirstAnalogElectrode + *c] = id;
      }
    }
  }
}

int KivoCache::GetStatus() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (!configValid) return 4;
  if (initialised.load(std::memory_order_relaxed)) return 0;
  if (tavuTime == 0) return 1;
  if (!HaveModulesLocked()) return 2;
  if (!HavePropertiesLocked()) return 3;
  return 5;
}

std::vector<int> KivoCache::GetBadModules() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  std::vector<int> bad;
  for (unsigned id = 0; id < kMaxModules; ++id)
    if (moduleSlots[id] && !moduleSlots[id]->HaveProperties()) bad.push_back(static_cast<int>(id));
  return bad;
}

std::vector<int> KivoCache::GetMissingPropIds(int module) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = module >= 0 ? Module(static_cast<unsigned>(module)) : nullptr;
  return md ? md->GetMissingPropIds() : std::vector<int>{};
}

int KivoCache::GetNumProperties(int module) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = module >= 0 ? Module(static_cast<unsigned>(module)) : nullptr;
  return md ? static_cast<int>(md->GetNumProperties()) : -1;
}

size_t KivoCache::RingBytesUsed() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ringBudget.Used();
}

// ---- Instrument time

unsigned KivoCache::GetTAVUTime() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (moduleCount == 0) return tavuTime;
  unsigned r = 0;
  for (const auto& md : moduleSlots) {
    if (!md) continue;
    const unsigned t = md->GetTAVUTime();
    if (r == 0 || t < r) r = t;
  }
  return r == 0 ? tavuTime : r;
}

KivoCache::EchoMark KivoCache::MarkForEcho() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  EchoMark m;
  m.time = tavuTime;
  m.resets = clock.Resets();
  m.filings = propertyFilings;
  m.known = tavuTime != 0;
  return m;
}

bool KivoCache::ReportInNewestTick(unsigned module, unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  const uint32_t stamp = md != nullptr ? md->GetPropertyStamp(id) : 0;
  if (stamp == 0 || tavuTime == 0) return false;
  const uint32_t newest = static_cast<int32_t>(clock.Now() - tavuTime) > 0 ? clock.Now() : tavuTime;
  return static_cast<int32_t>(stamp - newest) >= 0;
}

bool KivoCache::EchoIsFresh(const Lock& held, unsigned module, unsigned id, const EchoMark& mark) {
  CheckHeld(held, "EchoIsFresh");
  const ModuleData* md = Module(module);
  if (md == nullptr || md->GetPropertyFiling(id) <= mark.filings) return false;  // filed before the write
  if (!mark.known || clock.Resets() != mark.resets) return true;
  const uint32_t stamp = md->GetPropertyStamp(id);
  return stamp == 0 || static_cast<int32_t>(stamp - mark.time) >= 0;
}

KivoCache::ClockCounts KivoCache::GetClockCounts() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  ClockCounts c;
  c.resets = clock.Resets();
  c.droppedPackets = clock.Dropped();
  c.lastResetTime = clock.LastResetTime();
  return c;
}

KivoCache::StreamLosses KivoCache::GetStreamLosses() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  StreamLosses losses;
  for (const auto& md : moduleSlots)
    if (md) md->AddLosses(&losses.gaps, &losses.missing);
  return losses;
}

bool KivoCache::FromInstrument(const KivoPacket& packet) {
  return packet.Valid() && packet.Bytes().data()[1] == kivo::kInstrumentProcessor;
}

void KivoCache::StampPacket() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  lastPacketNs.store(now != 0 ? now : 1, std::memory_order_relaxed);
}

double KivoCache::MsSinceLastPacket() const {
  const int64_t last = lastPacketNs.load(std::memory_order_relaxed);
  if (last == 0) return -1.0;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  return now > last ? static_cast<double>(now - last) / 1e6 : 0.0;
}

void KivoCache::RestartStreams() {
  for (auto& md : moduleSlots) {
    if (!md) continue;
    md->RestartStreams();
    md->ForgetStamps();  // the clock started again: the stored stamps are of the old run
  }
}

// ---- Electrode index

int KivoCache::GetHWModule(unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return HWModuleLocked(electrode);
}

int KivoCache::HWModuleLocked(unsigned electrode) const {
  const auto it = electrodeModules.find(electrode);
  return it == electrodeModules.end() ? -1 : static_cast<int>(it->second);
}

// ---- Raw property access

const void* KivoCache::GetKivoProperty(unsigned module, unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  if (!md || id > static_cast<unsigned>(INT32_MAX)) return nullptr;
  return md->GetKivoProperty(static_cast<int>(id)).data();
}

CachedProperty KivoCache::CopyKivoProperty(unsigned module, unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  if (!md || id > static_cast<unsigned>(INT32_MAX)) return {};
  return md->GetKivoProperty(static_cast<int>(id));
}

void KivoCache::CheckHeld(const Lock& held, const char* function) const {
  if (!held.owns_lock() || held.mutex() != &cacheMutex)
    throw std::logic_error(std::string(function) + ": the cache lock is not held");
}

ModuleData* KivoCache::GetModuleDataLocked(const Lock& held, unsigned module) const {
  CheckHeld(held, "GetModuleDataLocked");
  return Module(module);
}

ErrorBuffer<1024>& KivoCache::GetErrorBuffer(const Lock& held) {
  CheckHeld(held, "GetErrorBuffer");
  return errorBuffer;
}

void KivoCache::ClearKivoProperty(unsigned module, unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (ModuleData* md = Module(module)) md->ClearProperty(id);
}

size_t KivoCache::GetPropertySize(unsigned module, unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  return md ? md->GetPropertySize(id) : 0;
}

std::pair<float, float> KivoCache::GetSpikeThreshValues(int electrode, int* module, int* id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const std::pair<float, float> fallback(-kDefaultSpikeThreshold, kDefaultSpikeThreshold);
  const int m = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = m >= 0 ? Module(static_cast<unsigned>(m) + 1) : nullptr;
  if (!md) return fallback;
  if (module) *module = m + 1;
  const ByteView values = md->GetSpikeThreshValues(static_cast<int>(kivo::FrontEndChannel(static_cast<unsigned>(electrode))), id);
  const auto lower = values.F32(20);
  const auto upper = values.F32(24);
  if (!lower || !upper) return fallback;
  return {*lower, *upper};
}
