/*
 * Holds one module's properties, each id in its own heap slot with its size, timestamp and report
 * digest, and charges that memory and every stream ring to two budgets that the destructor repays.
 * As AddKivoProperty stores a payload, output stream descriptors create sample, segment or
 * digital-event rings and register stream names, and module-scope descriptors record filter combo
 * boxes and named property ids. Lookups then walk descriptors: block descriptors are found by
 * scanning ids below the module descriptor's block bound, and stream n is the block's first id
 * plus n minus 1. A stream descriptor is acted on only after the output stream block descriptor is
 * stored, since its number comes from that block.
 */
#include "cache/ModuleData.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoStreamDescriptors.h"
#include "protocol/KivoStreamNames.h"
#include "protocol/Diagnostics.h"

using kivo::ByteView;

namespace {

// Indexed in the same order as the NamedProperty values; namedIds_ holds the id found for each
// entry at the same index.
const char* const kNamedPropertyNames[ModuleData::kNamedPropertyCount] = {
    "Stim Enable",
    "Stim Trigger",
    "Stim Scale",
    "Stim Source",
    "Stim Type",
    "Stim Event Trigger Map",
    "Stim Calibration",
    "Fast Settle Source",
    "Fast Settle Stim",
    "Fast Settle Stim Duration",
    "Fast Settle Duration",
    "Capture Any Parallel Bit Change",
    "Stim Resolution",
    "ADC to Physical Units Selector",
    "Hardware Filter High-Pass Corner",
    "Impedance Cycle",
    "Impedance Freq List",
    "Impedance Current List",
    "Impedance Measurements",
    "Impedance Control",
    "Implant Search Trigger",
    "Implant Status",
    "Transceiver Command",
};

constexpr uint8_t kTypeOutputStreamDesc = kivo::TypeByte(kivo::KivoTypeId::KivoOutputStreamDesc);
constexpr uint8_t kTypePhysicalChannelDesc = kivo::TypeByte(kivo::KivoTypeId::KivoPhysicalChannelDesc);
constexpr uint8_t kTypeModuleScopeDesc = kivo::TypeByte(kivo::KivoTypeId::KivoModuleScopePropertyDesc);
constexpr uint8_t kTypeComboBox = kivo::TypeByte(kivo::KivoTypeId::KivoComboBox);

bool IsFloatName(const std::string& name) { return name == kivo::streams::kHiRes || name == kivo::streams::kHiFreq; }

// Memory of an event ring: the records and their sequence numbers.
template <typename T>
size_t EventRingBytes(unsigned slots) {
  // For 1000 slots of a 16-byte record: 1000 * (16 + 4) = 20000 bytes.
  return size_t{slots} * (sizeof(T) + sizeof(int32_t));
}

}  // namespace

// Lowercases the name and cuts it at the first " filter". "High Pass Filter" becomes "high pass",
// while a name without that suffix is only lowercased. A null name gives an empty key.
std::string FilterKeyPrep(const char* name) {
  std::string key(name ? name : "");
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t cut = key.find(" filter");
  if (cut != std::string::npos) key.resize(cut);
  return key;
}

const char* ModuleData::NamedPropertyName(NamedProperty which) {
  // Any value outside the table gives an empty name rather than an out-of-range read.
  return which >= 0 && which < kNamedPropertyCount ? kNamedPropertyNames[which] : "";
}

ModuleData::ModuleData(ByteView moduleDesc, RingBudget* rings, RingBudget* properties)
    : budget_(rings), propertyBudget_(properties) {
  // Without a shared budget, the module gets its own unlimited one, so every later Take succeeds.
  if (!budget_) {
    ownBudget_ = std::make_unique<RingBudget>(SIZE_MAX);
    budget_ = ownBudget_.get();
  }
  if (!propertyBudget_) {
    ownPropertyBudget_ = std::make_unique<RingBudget>(SIZE_MAX);
    propertyBudget_ = ownPropertyBudget_.get();
  }
  // Named ids before the impedance group start at 0 and the impedance group at -1. Named treats
  // both as absent, but HaveImpedancePropertyIds reports false until every impedance name has been
  // seen.
  for (int i = 0; i < kNamedPropertyCount; ++i) namedIds_[i] = i < kImpedanceCycle ? 0 : -1;
  if (!moduleDesc.data()) return;
  const unsigned n = kivo::KivoModuleDesc(moduleDesc).propertyCount().value_or(0);
  // Charges an estimate of the per-slot bookkeeping plus the descriptor bytes. If refused, the
  // slot vectors stay empty, so every later property is ignored and HaveProperties stays false.
  if (!ChargeProperty(size_t{n} * (sizeof(std::unique_ptr<uint8_t[]>) + 3 * sizeof(uint64_t) + sizeof(uint32_t)) +
                       kModuleDescBytes))
    return;
  slots_.resize(n);
  sizes_.assign(n, 0);
  stamps_.assign(n, 0);
  filings_.assign(n, 0);
  digests_.assign(n, 0);
  if (n == 0) return;
  // Slot 0 keeps the descriptor at its full 344 bytes; a short one is zero-padded.
  slots_[0] = std::make_unique<uint8_t[]>(kModuleDescBytes);
  std::memcpy(slots_[0].get(), moduleDesc.data(), std::min(moduleDesc.size(), kModuleDescBytes));
  sizes_[0] = kModuleDescBytes;
  // Slot 0 counts as received; HaveProperties compares this count with the slot count.
  received_ = 1;
}

ModuleData::~ModuleData() {
  digital_.clear();
  for (auto& s : streams_) {
    s.seg.reset();
    s.cont.reset();
    s.flt.reset();
  }
  // Returns everything charged, retired slots included, to the shared budgets.
  budget_->Give(charged_);
  propertyBudget_->Give(propertyCharged_);
}

bool ModuleData::ChargeProperty(size_t bytes) {
  if (propertyBudget_->Take(bytes)) {
    propertyCharged_ += bytes;
    return true;
  }
  // The warning is logged once per module; every refusal after it is silent.
  if (!propertyRefused_)
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: module property store passes its budget of %zu bytes; further properties are not stored\n",
                 propertyBudget_->Limit());
  propertyRefused_ = true;
  return false;
}

// ---- Storage

void ModuleData::AddKivoProperty(const kivo::KivoConfigPacket* packet) {
  if (!packet || !packet->Valid()) return;
  const unsigned id = packet->propertyId();
  // Ids at or beyond the module descriptor's property count are dropped.
  if (id >= slots_.size()) return;
  const ByteView payload = packet->Payload();
  const size_t len = payload.size();
  if (!slots_[id] || len > sizes_[id]) {
    // A payload longer than the stored one gets new storage. The old storage is kept, not
    // freed, until the store is destroyed: a pointer handed out before stays valid. Both
    // count against the property budget, which bounds what the instrument can make us keep.
    const bool retire = slots_[id] != nullptr;
    // A refused charge drops the whole report, so the previous content and stamp stay.
    if (!ChargeProperty(len + (retire ? sizeof(slots_[id]) : 0))) return;
    if (retire) {
      retired_.push_back(std::move(slots_[id]));
    } else {
      ++received_;
    }
    slots_[id] = std::make_unique<uint8_t[]>(len);
    sizes_[id] = len;
  }
  // A payload no longer than the current storage is copied in place.
  if (len) std::memcpy(slots_[id].get(), payload.data(), len);
  stamps_[id] = packet->time();

  // Handlers get a view of the stored copy, not of the packet, so what they keep points into the
  // store. The type byte at payload offset 1 picks the handler.
  const ByteView stored = Slot(id);
  switch (payload.U8(1).value_or(0)) {
    case kTypeOutputStreamDesc:
      OnOutputStreamDesc(id, stored);
      break;
    case kTypeModuleScopeDesc:
      OnModuleScopeDesc(id, stored);
      break;
    default:
      break;
  }
}

// Counts only first fills, so a slot replaced with a longer payload does not count twice.
bool ModuleData::HaveProperties() const { return !slots_.empty() && received_ == slots_.size(); }

std::vector<int> ModuleData::GetMissingPropIds() const {
  std::vector<int> ids;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]) ids.push_back(static_cast<int>(i));
  return ids;
}

ByteView ModuleData::Slot(size_t id) const {
  if (id >= slots_.size() || !slots_[id]) return {};
  return ByteView(slots_[id].get(), static_cast<size_t>(sizes_[id]));
}

ByteView ModuleData::GetKivoProperty(int id) const {
  if (id < 0) return {};
  return Slot(static_cast<size_t>(id));
}

size_t ModuleData::GetPropertySize(unsigned id) const {
  return id < sizes_.size() ? static_cast<size_t>(sizes_[id]) : 0;
}

// Folds each byte into the running value by xor, then multiplies by the constant; an empty payload
// returns the start value.
uint64_t ModuleData::ReportDigest(kivo::ByteView payload) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < payload.size(); ++i) {
    h ^= payload.data()[i];
    h *= 1099511628211ull;
  }
  return h;
}

// A report counts as a copy when it is older than the stored one, or when it carries the stored
// stamp and its digest equals the stored digest or one recorded earlier in that same tick. A
// stored stamp of 0 never matches.
bool ModuleData::IsCopiedReport(unsigned id, uint32_t time, uint64_t digest) const {
  if (IsOlderReport(id, time)) return true;
  const uint32_t stored = GetPropertyStamp(id);
  if (stored == 0 || time != stored || id >= slots_.size() || !slots_[id]) return false;
  if (digests_[id] == digest) return true;
  if (tickDigests_.empty()) return false;
  const auto it = tickDigests_.find(id);
  return it != tickDigests_.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
}

void ModuleData::NoteReportDigest(unsigned id, uint32_t time, uint64_t digest) {
  if (id >= digests_.size()) return;
  const uint32_t stored = GetPropertyStamp(id);
  if (time != 0 && time == stored && slots_[id]) {
    // A second report in the stored one's tick: the stored one joins the tick's record.
    std::vector<uint64_t>& tick = tickDigests_[id];
    // Keeps at most kTickDigests earlier digests per id, dropping the oldest first.
    if (tick.size() >= kTickDigests) tick.erase(tick.begin());
    tick.push_back(digests_[id]);
  } else if (!tickDigests_.empty()) {
    // A report in a new tick discards the previous tick's record.
    tickDigests_.erase(id);
  }
  digests_[id] = digest;
}

void ModuleData::ClearProperty(unsigned id) {
  if (id >= slots_.size() || !slots_[id]) return;
  // The slot and its size stay, so the property still counts as received and lookups return zeros.
  std::memset(slots_[id].get(), 0, static_cast<size_t>(sizes_[id]));
}

void ModuleData::ClearPropertyBytes(unsigned id, size_t from, size_t bytes) {
  if (id >= slots_.size() || !slots_[id]) return;
  const size_t size = static_cast<size_t>(sizes_[id]);
  if (from >= size) return;
  // The range is clipped to the slot: from 10 with 100 bytes on a 40-byte slot zeroes bytes 10 to
  // 39.
  std::memset(slots_[id].get() + from, 0, std::min(bytes, size - from));
}

unsigned ModuleData::ModuleKind() const { return kivo::KivoModuleDesc(GetModuleDesc()).kind().value_or(0); }

std::string ModuleData::ModuleLabel() const { return kivo::KivoModuleDesc(GetModuleDesc()).label(); }

// ---- Structure lookups

unsigned ModuleData::BlockBound() const {
  return kivo::KivoModuleDesc(GetModuleDesc()).blockBound().value_or(0);
}

// Scans ids 1 up to lastId, capped at the last slot, skipping slot 0, which holds the module
// descriptor. It returns the first block descriptor whose element type matches.
ByteView ModuleData::FindBlockByType(unsigned type, unsigned lastId) const {
  const size_t last = std::min<size_t>(lastId, slots_.empty() ? 0 : slots_.size() - 1);
  for (size_t id = 1; id <= last; ++id) {
    const ByteView p = Slot(id);
    if (p.data() && kivo::KivoPropertyBlockDesc(p).elementType() == type) return p;
  }
  return {};
}

ByteView ModuleData::GetOutputStreamBlockDesc() const {
  const unsigned b = BlockBound();
  // Output stream and physical channel blocks are searched only below the bound; a bound of 0
  // means none.
  return b ? FindBlockByType(kTypeOutputStreamDesc, b - 1) : ByteView{};
}

ByteView ModuleData::GetPhysicalChannelBlockDesc() const {
  const unsigned b = BlockBound();
  return b ? FindBlockByType(kTypePhysicalChannelDesc, b - 1) : ByteView{};
}

// Unlike the two above, this search includes the bound id itself.
ByteView ModuleData::GetModuleScopePropertyBlockDesc() const {
  return FindBlockByType(kTypeModuleScopeDesc, BlockBound());
}

ByteView ModuleData::GetBlockDesc(unsigned type) const { return FindBlockByType(type, BlockBound()); }

ByteView ModuleData::GetPropertyBlockDesc(const std::string& name) const {
  const size_t last = std::min<size_t>(BlockBound(), slots_.empty() ? 0 : slots_.size() - 1);
  for (size_t id = 1; id <= last; ++id) {
    const ByteView p = Slot(id);
    if (p.data() && kivo::KivoPropertyBlockDesc(p).name() == name) return p;
  }
  return {};
}

ByteView ModuleData::GetStimControlBlockDesc() const {
  return GetPropertyBlockDesc("Stim Control Descriptor Block");
}

ByteView ModuleData::GetSpikeThreshValuesBlockDesc() const {
  return GetPropertyBlockDesc("Threshold Values Descriptor Block");
}

// ---- Streams and signals

ByteView ModuleData::GetOutputStreamDesc(unsigned s) const {
  // Stream numbers are 1-based within the block: with first 40 and count 4, stream 1 is id 40,
  // stream 4 is id 43, and streams 0 or 5 give empty.
  const kivo::KivoPropertyBlockDesc block(GetOutputStreamBlockDesc());
  const auto first = block.firstId();
  const auto count = block.count();
  if (!first || !count || s < 1 || s > *count) return {};
  return Slot(size_t{*first} + s - 1);
}

int ModuleData::GetStreamId(const std::string& name) const {
  const auto it = streamNames_.find(name);
  return it == streamNames_.end() ? -1 : it->second;
}

int ModuleData::IsFloatStream(int s) const {
  // Returns 1 for a float stream name, 0 for another name, and -1 when no name maps to s.
  for (const auto& [name, number] : streamNames_)
    if (number == s) return IsFloatName(name) ? 1 : 0;
  return -1;
}

std::vector<std::string> ModuleData::GetStreamStrings() const {
  std::vector<std::string> names;
  names.reserve(streamNames_.size());
  for (const auto& entry : streamNames_) names.push_back(entry.first);
  return names;
}

// Chains three lookups: stream descriptor, its first signal descriptor, then that signal's enable
// property. id is written once the enable id is known, even if that property is not yet stored.
ByteView ModuleData::GetSignalEnableProp(int s, int* id) const {
  if (s < 1) return {};
  const auto first = kivo::KivoOutputStreamDesc(GetOutputStreamDesc(static_cast<unsigned>(s))).firstSignalId();
  if (!first) return {};
  const ByteView signal = Slot(*first);
  const auto enable = kivo::KivoSignalDesc(signal).enableId();
  if (!enable) return {};
  if (id) *id = *enable;
  return Slot(*enable);
}

ByteView ModuleData::GetPhysChanDesc(int s, int channel) const {
  if (s < 1 || channel < 0) return {};
  const kivo::KivoOutputStreamDesc desc(GetOutputStreamDesc(static_cast<unsigned>(s)));
  const auto first = desc.firstSignalId();
  const auto count = desc.channelCount();
  if (!first || !count || static_cast<unsigned>(channel) >= *count) return {};
  // A stream's signal descriptors are consecutive from its first signal id, one per channel; the
  // signal names the physical channel descriptor.
  const auto phys = kivo::KivoSignalDesc(Slot(size_t{*first} + channel)).physicalChannelId();
  return phys ? Slot(*phys) : ByteView{};
}

void ModuleData::RegisterStreamName(const std::string& name, int s) { streamNames_[name] = s; }

// ---- Buffers

bool ModuleData::ChargeRing(size_t bytes, unsigned s, const char* what) {
  // Unlike the property charge, a refused ring logs each time.
  if (budget_->Take(bytes)) {
    charged_ += bytes;
    return true;
  }
  kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: no %s ring for stream %u: %zu bytes would pass the ring budget of %zu\n",
               what, s, bytes, budget_->Limit());
  return false;
}

void ModuleData::OnOutputStreamDesc(unsigned id, ByteView stored) {
  const auto first = kivo::KivoPropertyBlockDesc(GetOutputStreamBlockDesc()).firstId();
  if (!first || id < *first) return;
  // Stream numbers follow the block order: descriptor id 42 in a block starting at 40 is stream 3.
  const unsigned s = id - *first + 1;
  const kivo::KivoOutputStreamDesc desc(stored);
  const unsigned type = desc.streamType().value_or(0);
  int kind;
  switch (type) {
    case kivo::KIVO_STREAM_TYPE_CONTINUOUS:
    case kivo::KIVO_STREAM_TYPE_DIGEST:
      kind = kShortRing;
      break;
    case kivo::KIVO_STREAM_TYPE_FLOAT:
      kind = kFloatRing;
      break;
    case kivo::KIVO_STREAM_TYPE_SEGMENT:
      kind = kSegmentRing;
      break;
    case kivo::KIVO_STREAM_TYPE_NEV_LEGACY_DIGEVENT:
      kind = kDigitalRing;
      break;
    default:
      return;
  }
  const unsigned period = desc.samplePeriod().value_or(0);
  // A sample stream reported with period 0 gets no ring yet; a later descriptor of it
  // with a period creates the ring then. Every other descriptor is acted on once.
  const bool ringLater = (kind == kShortRing || kind == kFloatRing) && period == 0;
  // handled_ keys on kind and stream number, so a repeated descriptor only updates an existing
  // ring. It never creates one.
  if (handled_.count({kind, s})) {
    // A new channel count: the stream's samples no longer fit its ring.
    const auto described = desc.channelCount();
    if (described && s < kMaxStreams &&
        ((kind == kShortRing && streams_[s].cont && *described != streams_[s].contChannels) ||
         (kind == kFloatRing && streams_[s].flt && *described != streams_[s].floatChannels))) {
      // The ring is left as is; configChanged_ signals that the stream layout no longer matches.
      configChanged_ = true;
      return;
    }
    // A new sample period of a stream that has its ring (a configuration change).
    if (s < kMaxStreams && period != 0) {
      if (kind == kShortRing && streams_[s].cont && streams_[s].cont->GetSamplePeriod() != static_cast<int>(period))
        streams_[s].cont->ChangeSamplePeriod(static_cast<int>(period));
      if (kind == kFloatRing && streams_[s].flt && streams_[s].flt->GetSamplePeriod() != static_cast<int>(period))
        streams_[s].flt->ChangeSamplePeriod(static_cast<int>(period));
    }
    return;
  }
  if (!ringLater) handled_.insert({kind, s});
  // A stream number carries one kind of samples: the first sample descriptor decides it,
  // and a later one of the other kind makes no second ring.
  const bool samples = kind == kShortRing || kind == kFloatRing;
  const SampleKind sampleKind = kind == kFloatRing ? SampleKind::kFloat : SampleKind::kShort;
  if (samples && s < kMaxStreams) {
    // The sample kind is set even for a period-0 descriptor that makes no ring yet.
    if (streams_[s].kind == SampleKind::kNone) streams_[s].kind = sampleKind;
    if (streams_[s].kind != sampleKind) {
      kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: stream %u already carries %s samples; its %s descriptor makes no ring\n", s,
                   streams_[s].kind == SampleKind::kFloat ? "float" : "integer",
                   sampleKind == SampleKind::kFloat ? "float" : "integer");
      return;
    }
  }

  const unsigned channels = desc.channelCount().value_or(0);
  const double factor = desc.conversionFactor().value_or(0.0f);
  // A period of 30 gives kContRingTicks / 30 samples per ring.
  const unsigned length = period ? kContRingTicks / period : 0;
  // Rings only for numbers a data packet can name, with a sample that fits one packet.
  const bool reachable = s < kMaxStreams;

  switch (kind) {
    case kShortRing: {
      std::string name = desc.shortName();
      // The label is the fallback name when the short name is empty; the name is registered even
      // when no ring follows.
      if (name.empty()) name = desc.label();
      RegisterStreamName(name, static_cast<int>(s));
      if (!reachable || !period) return;
      // One sample of every channel must fit in a packet's payload after the header.
      if (channels == 0 || channels * sizeof(short) > kivo::kMaxPacketBytes - kivo::kHeaderBytes) {
        kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: no ring for stream %u: %u channels cannot travel in a packet\n", s,
                     channels);
        return;
      }
      if (!ChargeRing(static_cast<size_t>(ContDataBuffer<short>::RingBytes(length, channels)), s, "sample"))
        return;
      streams_[s].cont = std::make_unique<ContDataBuffer<short>>(length, channels, static_cast<int>(period), factor);
      streams_[s].contChannels = channels;
      // Inserted at its sorted place, so contStreams_ stays ascending.
      contStreams_.insert(std::upper_bound(contStreams_.begin(), contStreams_.end(), s), s);
      return;
    }
    case kFloatRing: {
      if (reachable && period) {
        if (channels == 0 || channels * sizeof(float) > kivo::kMaxPacketBytes - kivo::kHeaderBytes) {
          kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "KivoCache: no ring for stream %u: %u channels cannot travel in a packet\n", s,
                       channels);
        } else if (ChargeRing(static_cast<size_t>(ContDataBuffer<float>::RingBytes(length, channels)), s,
                              "sample")) {
          streams_[s].flt =
              std::make_unique<ContDataBuffer<float>>(length, channels, static_cast<int>(period), factor);
          streams_[s].floatChannels = channels;
        }
      }
      // Float streams register only the short name, after the ring attempt.
      RegisterStreamName(desc.shortName(), static_cast<int>(s));
      return;
    }
    case kSegmentRing: {
      if (reachable && ChargeRing(EventRingBytes<kivo::KivoSegmentDataPacketFixed>(kEventRingSlots), s, "segment"))
        streams_[s].seg = std::make_unique<SegmentDataBuffer>(kEventRingSlots);
      // When several segment streams share a short name, the name keeps the lowest stream number.
      const std::string name = desc.shortName();
      const auto it = streamNames_.find(name);
      if (it == streamNames_.end())
        RegisterStreamName(name, static_cast<int>(s));
      else if (static_cast<int>(s) < it->second)
        RegisterStreamName(name, static_cast<int>(s));
      return;
    }
    case kDigitalRing: {
      // Digital rings are keyed by stream number in their own map, with no kMaxStreams limit.
      // soleDigital_ points at the ring only while exactly one exists.
      if (ChargeRing(EventRingBytes<kivo::KivoDigitalEventPacket>(kEventRingSlots), s, "digital event")) {
        auto& ring = digital_[s];
        ring = std::make_unique<DigitalEventBuffer>(kEventRingSlots);
        digitalCount_ = static_cast<unsigned>(digital_.size());
        soleDigital_ = digitalCount_ == 1 ? digital_.begin()->second.get() : nullptr;
      }
      // Every digital stream registers under the same name, so the last one seen owns it.
      RegisterStreamName(kivo::streams::kDigitalIn, static_cast<int>(s));
      return;
    }
    default:
      return;
  }
}

void ModuleData::OnModuleScopeDesc(unsigned id, ByteView stored) {
  const kivo::KivoModuleScopePropertyDesc desc(stored);
  const std::string name = desc.name();
  const unsigned type = desc.describedType().value_or(0);
  const int described = desc.describedId().value_or(0);
  // A combo box whose name contains "Filter" but not "Corner" is a filter selector keyed by its
  // prepared name. The high-pass corner box falls through to the named list instead.
  if (type == kTypeComboBox && name.find("Filter") != std::string::npos &&
      name.find("Corner") == std::string::npos) {
    filterNames_[FilterKeyPrep(name.c_str())] = described;
    return;
  }
  for (int i = 0; i < kNamedPropertyCount; ++i) {
    if (name != kNamedPropertyNames[i]) continue;
    // Stim calibration keeps the descriptor's own id, because GetStimCalibTable reads the page
    // count and first page from that descriptor. Other entries keep the described id, and unknown
    // names are ignored.
    namedIds_[i] = i == kStimCalibration ? static_cast<int>(id) : described;
    return;
  }
}

// Takes the smallest last time across continuous rings, but a 0 from an earlier ring is replaced
// by the next value. Times 0, 500, 300 give 300, while 500, 0 give 0. With no continuous rings the
// result is 0.
unsigned ModuleData::GetTAVUTime() const {
  bool first = true;
  unsigned r = 0;
  for (const unsigned s : contStreams_) {
    // Each number in contStreams_ was added only after its ring was created.
    const unsigned t = streams_[s].cont->GetLastTime();
    if (first || r == 0 || t < r) r = t;
    first = false;
  }
  return r;
}

void ModuleData::RestartStreams() {
  for (StreamSlot& slot : streams_) {
    if (slot.cont) slot.cont->Restart();
    if (slot.flt) slot.flt->Restart();
    if (slot.seg) slot.seg->RestartSequence();
  }
  for (auto& [number, ring] : digital_) ring->RestartSequence();
}

// ---- Filters

ByteView ModuleData::GetFilterComboBox(const char* name, int* id) const {
  // id is written only when the combo box property is actually stored.
  const auto it = filterNames_.find(FilterKeyPrep(name));
  if (it == filterNames_.end()) return {};
  const ByteView p = GetKivoProperty(it->second);
  if (!p.data()) return {};
  if (id) *id = it->second;
  return p;
}

ByteView ModuleData::GetSosFilterDesc(const char* name, int choice, int* id) const {
  const kivo::KivoComboBox box(GetFilterComboBox(name, nullptr));
  const auto first = box.firstItemId();
  const auto count = box.itemCount();
  // choice is 0-based: item choice is id first + choice, and its associated property is the
  // second-order-section descriptor.
  if (!first || !count || choice < 0 || choice >= *count) return {};
  const auto assoc = kivo::KivoComboBoxItem(Slot(size_t{*first} + choice)).associatedId();
  if (!assoc) return {};
  const ByteView p = Slot(*assoc);
  if (p.data() && id) *id = *assoc;
  return p;
}

std::vector<std::string> ModuleData::GetFilterStrings() const {
  std::vector<std::string> keys;
  keys.reserve(filterNames_.size());
  for (const auto& entry : filterNames_) keys.push_back(FilterKeyPrep(entry.first.c_str()));
  return keys;
}

// ---- Thresholds, calibration, named settings

ByteView ModuleData::GetSpikeThreshValues(int index, int* id) const {
  const kivo::KivoPropertyBlockDesc block(GetSpikeThreshValuesBlockDesc());
  const auto first = block.firstId();
  const auto count = block.count();
  // index is 0-based within the threshold values block; outside 0 to count - 1 gives empty.
  if (!first || !count || index < 0 || index >= *count) return {};
  const size_t pid = size_t{*first} + index;
  const ByteView p = Slot(pid);
  if (p.data() && id) *id = static_cast<int>(pid);
  return p;
}

ByteView ModuleData::GetStimCalibTable(int* firstId, int* pages) const {
  const int own = namedIds_[kStimCalibration];
  // Both the initial 0 and the impedance-style -1 count as not found.
  if (own < 1) return {};
  const kivo::KivoModuleScopePropertyDesc desc(GetKivoProperty(own));
  const auto first = desc.describedId();
  const auto count = desc.count();
  if (!first || !count) return {};
  if (firstId) *firstId = *first;
  // pages is the descriptor's count, and the returned view is page 0, which holds the stamp.
  if (pages) *pages = *count;
  return Slot(*first);
}

ByteView ModuleData::Named(NamedProperty which, int* id) const {
  const int pid = namedIds_[which];
  if (pid < 1) return {};
  const ByteView p = Slot(static_cast<size_t>(pid));
  if (p.data() && id) *id = pid;
  return p;
}

ByteView ModuleData::GetHwLowCornerComboBox(int* id) const {
  int found = 0;
  const ByteView p = Named(kHardwareFilterHighPassCorner, &found);
  // A corner selector masked by its flags is reported as absent.
  if (!p.data() || kivo::KivoProperty(p).MaskedByFlags()) return {};
  if (id) *id = found;
  return p;
}

bool ModuleData::HaveImpedancePropertyIds() const {
  // Relies on the impedance names being contiguous from kImpedanceCycle to kImpedanceControl in
  // NamedProperty order.
  for (int i = kImpedanceCycle; i <= kImpedanceControl; ++i)
    if (namedIds_[i] < 0) return false;
  return true;
}

// Adds to the caller's totals without resetting them: sample rings add missed samples, and segment
// and digital rings add gaps. Both pointers must be valid.
void ModuleData::AddLosses(uint64_t* gaps, uint64_t* missing) const {
  for (const StreamSlot& slot : streams_) {
    if (slot.cont) *missing += slot.cont->MissedSamples();
    if (slot.flt) *missing += slot.flt->MissedSamples();
    if (slot.seg) *gaps += slot.seg->GapsTotal();
  }
  for (const auto& entry : digital_) *gaps += entry.second->GapsTotal();
}
