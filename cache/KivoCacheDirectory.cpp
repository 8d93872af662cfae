// The cache's directory of the instrument's structure: electrode numbering and lists,
// modules and their descriptors, front ends by location, stimulation addresses, and the
// operator applications with their recording trial descriptors.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cache/KivoCache.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoStreamDescriptors.h"

using kivo::ByteView;

namespace {

constexpr unsigned kFrontEndVersionChars = 11;

// A null part is searched as an empty string, which every text contains, so a null pattern matches
// everything.
bool Contains(const std::string& text, const char* part) {
  return text.find(part ? part : "") != std::string::npos;
}


}  // namespace

// ---- Numbering

unsigned KivoCache::GetElectrodeID(int port, int frontEnd, int channel) {
  // Each front end owns a run of kChannelsPerFrontEnd IDs, and each port holds kFrontEndsPerPort
  // runs. For port 1, front end 2, channel 3 the ID is 3 + (kFrontEndsPerPort + 2) *
  // kChannelsPerFrontEnd. IDs stay distinct only while channel and frontEnd are below their
  // per-unit counts, and nothing here checks that.
  return static_cast<unsigned>(channel) +
         (static_cast<unsigned>(port) * kivo::kFrontEndsPerPort + static_cast<unsigned>(frontEnd)) *
             kivo::kChannelsPerFrontEnd;
}

// Returns -1 when the descriptor lacks a field the mapping needs. On the analog module only labels
// containing "In" get an ID (kFirstAnalogElectrode + channel), so outputs never map to an
// electrode.
int KivoCache::GetElecIDByChanDesc(ByteView desc, unsigned module) {
  const kivo::KivoPhysicalChannelDesc chan(desc);
  const auto c = chan.channel();
  if (!c) return -1;
  if (module == kAnalogModule)
    return Contains(chan.label(), "In") ? static_cast<int>(kFirstAnalogElectrode + *c) : -1;
  const auto port = chan.port();
  const auto fe = chan.frontEnd();
  if (!port || !fe) return -1;
  return static_cast<int>(GetElectrodeID(*port, *fe, *c));
}

unsigned KivoCache::GetGUID(int a, int b, int c) {
  // Each argument fills one byte at bits 31-24, 23-16 and 15-8, and the low byte stays zero. For
  // example, (1, 2, 3) gives 0x01020300.
  return (static_cast<unsigned>(a) << 24) + (static_cast<unsigned>(b) << 16) + (static_cast<unsigned>(c) << 8);
}

// Reverses GetGUID: 0x01020300 yields a=1, b=2, c=3 and returns 2. Null output pointers are
// skipped, but the middle byte is always returned.
unsigned KivoCache::GetAddrByGUID(unsigned guid, unsigned* a, unsigned* b, unsigned* c) {
  const unsigned vb = (guid >> 16) & 0xFFu;
  if (a) *a = (guid >> 24) & 0xFFu;
  if (b) *b = vb;
  if (c) *c = (guid >> 8) & 0xFFu;
  return vb;
}

// ---- Electrodes and modules

bool KivoCache::HaveElectrode(unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return electrodeModules.count(electrode) != 0;
}

unsigned KivoCache::GetElecList(unsigned* out, unsigned max, const char* pattern) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (!out) return 0;
  unsigned n = 0;
  // Only odd module IDs are scanned. A module is taken only when its label contains the pattern,
  // and a null pattern takes every module. Both loops stop once max IDs are written, so out needs
  // room for max entries.
  for (unsigned id = 1; id < kMaxModules && n < max; id += 2) {
    const ModuleData* md = Module(id);
    if (!md || !Contains(md->ModuleLabel(), pattern)) continue;
    const kivo::KivoPropertyBlockDesc block(md->GetPhysicalChannelBlockDesc());
    const auto first = block.firstId();
    const auto count = block.count();
    if (!first || !count) continue;
    const bool analog = md->ModuleKind() == kivo::kModuleKindAnalogInputs;
    for (unsigned k = 0; k < *count && n < max; ++k) {
      const kivo::KivoPhysicalChannelDesc chan(md->GetKivoProperty(static_cast<int>(*first + k)));
      const auto c = chan.channel();
      // Excluded channels and channels without a number never produce an electrode.
      if (!c || chan.Excluded()) continue;
      if (analog) {
        // Analog outputs are left out, matching GetElecIDByChanDesc, which gives them no ID.
        if (Contains(chan.label(), "Out")) continue;
        out[n++] = kFirstAnalogElectrode + *c;
      } else {
        const auto port = chan.port();
        const auto fe = chan.frontEnd();
        if (!port || !fe) continue;
        out[n++] = GetElectrodeID(*port, *fe, *c);
      }
    }
  }
  return n;
}

std::vector<int> KivoCache::GetModuleList() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  std::vector<int> ids;
  // Module 0 is included here, although GetElecList starts at 1 and GetModuleDesc rejects it.
  for (unsigned id = 0; id < kMaxModules; ++id)
    if (moduleSlots[id]) ids.push_back(static_cast<int>(id));
  return ids;
}

CachedProperty KivoCache::GetTAVUModuleDesc() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  // Module 0 carries the whole-instrument descriptors; it also supplies the processor descriptor
  // in ProcDescLocked.
  const ModuleData* md = Module(0);
  return md ? md->GetModuleDesc() : ByteView{};
}

// The caller must already hold cacheMutex; GetProcDesc and LookupModuleByLocation take it first.
ByteView KivoCache::ProcDescLocked() const {
  const ModuleData* md = Module(0);
  return md ? md->GetKivoProperty(kivo::kProcessorDescProperty) : ByteView{};
}

CachedProperty KivoCache::GetProcDesc() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ProcDescLocked();
}

CachedProperty KivoCache::GetModuleDesc(unsigned electrode, int* module) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int m = HWModuleLocked(electrode);
  // Module 0 and unknown electrodes (negative m) give an empty result, and *module is written only
  // on success.
  const ModuleData* md = m >= 1 ? Module(static_cast<unsigned>(m)) : nullptr;
  if (!md) return {};
  if (module) *module = m;
  return md->GetModuleDesc();
}

std::string KivoCache::FEVersionLocked(int electrode) {
  const int m = HWModuleLocked(static_cast<unsigned>(electrode));
  // Both failures throw instead of returning an empty string, so HasStimRes and GetFEVersion
  // propagate the exception.
  if (m < 0) throw std::runtime_error(kv::err("GetFEVersion", "Could not find electrode"));
  const ModuleData* md = Module(static_cast<unsigned>(m));
  const ByteView desc = md ? md->GetModuleDesc() : ByteView{};
  if (!desc.data()) throw std::runtime_error("GetFEVersionModuleDesc property not found");
  std::string name = kivo::KivoModuleDesc(desc).frontEndVersion();
  // Version strings longer than kFrontEndVersionChars are cut to that length before callers match
  // parts in them.
  if (name.size() > kFrontEndVersionChars) name.resize(kFrontEndVersionChars);
  return name;
}

std::string KivoCache::GetFEVersion(int electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return FEVersionLocked(electrode);
}

bool KivoCache::HasStimRes(unsigned electrode) {
  std::string name;
  {
    // The lock is held only while the version is read; the part matching then works on the local
    // copy.
    std::lock_guard<CacheMutex> lock(cacheMutex);
    name = FEVersionLocked(static_cast<int>(electrode));
  }
  for (const char* part : kivo::kStimResFrontEndParts)
    if (Contains(name, part)) return true;
  return false;
}

int KivoCache::LookupModuleByLocation(unsigned location) {
  // Processors of some models number their two halves of front-end slots the other way.
  static const unsigned kSwappedOrder[8] = {4, 5, 6, 7, 0, 1, 2, 3};
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ByteView proc = ProcDescLocked();
  // On the swapped model, location 0 becomes 4 and location 5 becomes 1. Locations of 8 or more
  // pass through unchanged.
  if (proc.data() && Contains(kivo::KivoProcessorDesc(proc).modelName(), kivo::kSwappedLocationsModel) &&
      location < 8)
    location = kSwappedOrder[location];
  for (unsigned id = 0; id < kMaxModules; ++id) {
    const ModuleData* md = Module(id);
    if (!md) continue;
    const kivo::KivoModuleDesc desc(md->GetModuleDesc());
    const auto code = desc.locationCode();
    if (desc.kind() != kivo::kModuleKindFrontEndByLocation || !code) continue;
    // Codes 2 and 3 give slot 0, and codes 4 and 5 give slot 1. Code 0 gives -1 and is skipped by
    // the check below.
    const int slot = (static_cast<int>(*code) - 2) / 2;  // truncates toward zero: code 1 is slot 0
    if (slot < 0 || static_cast<unsigned>(slot) != location) continue;
    // The first matching module wins. A descriptor without the module number yields -1, the same
    // as no match.
    return static_cast<int>(desc.moduleNumberPlusOne().value_or(0)) - 1;
  }
  return -1;
}

std::map<int, PropertyLocation> KivoCache::GetStimAddr() {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  std::map<int, PropertyLocation> addr;
  for (unsigned id = 0; id < kMaxModules; ++id) {
    const ModuleData* md = Module(id);
    // Only micro-electrode modules whose label contains the stimulation label part supply
    // stimulation addresses.
    if (!md || md->ModuleKind() != kivo::kModuleKindMicroElectrodes || !Contains(md->ModuleLabel(), kivo::kStimModuleLabelPart))
      continue;
    const auto firstChan = kivo::KivoPropertyBlockDesc(md->GetPhysicalChannelBlockDesc()).firstId();
    if (!firstChan) continue;
    const kivo::KivoPhysicalChannelDesc chan(md->GetKivoProperty(*firstChan));
    const auto port = chan.port();
    const auto fe = chan.frontEnd();
    const auto c0 = chan.channel();
    const kivo::KivoPropertyBlockDesc control(md->GetStimControlBlockDesc());
    const auto n = control.count();
    const auto s = control.firstId();
    if (!port || !fe || !c0 || !n || !s) continue;
    const unsigned base = GetElectrodeID(*port, *fe, *c0);
    // Electrodes base through base+n-1 map to stim-control properties s through s+n-1 of this
    // module. A later module with overlapping electrode IDs overwrites the earlier entries.
    for (unsigned i = 0; i < *n; ++i) addr[static_cast<int>(base + i)] = PropertyLocation{id, *s + i};
  }
  return addr;
}

// ---- Operators

bool KivoCache::IsOperator(unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  // An ID counts as an operator as soon as it has a trialDescriptors entry, even one whose
  // descriptor was reset.
  return trialDescriptors.count(id) != 0;
}

unsigned KivoCache::GetOperators(unsigned* out, unsigned max) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (!out) return 0;
  unsigned n = 0;
  for (auto it = trialDescriptors.begin(); it != trialDescriptors.end() && n < max; ++it) out[n++] = it->first;
  return n;
}

std::vector<uint8_t> KivoCache::GetTrialDescriptor(unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (trialDescriptors.empty()) return {};
  // An ID of 0 picks the container's first entry instead of searching. The bytes are copied out,
  // so the result stays valid after the lock is released.
  const auto it = id == 0 ? trialDescriptors.begin() : trialDescriptors.find(id);
  if (it == trialDescriptors.end() || !it->second) return {};
  return std::vector<uint8_t>(it->second->begin(), it->second->end());
}

void KivoCache::TrialLedger::DropOverdue(std::chrono::steady_clock::time_point now) {
  // The ledger is a ring of at most kOpen asks, oldest at first. Asks older than kTrialAnswerDue
  // are dropped from the front unpaid, since their answers are assumed never to come.
  while (count > 0 && now - open[first].at > kTrialAnswerDue) {
    first = (first + 1) % kOpen;
    --count;
  }
}

uint64_t KivoCache::TrialLedger::Push(std::chrono::steady_clock::time_point now) {
  DropOverdue(now);
  // When the ring is full, the oldest ask is discarded so the new one always fits.
  if (count == kOpen) {  // the oldest is taken as lost
    first = (first + 1) % kOpen;
    --count;
  }
  const uint64_t ticket = nextTicket++;
  open[(first + count) % kOpen] = Ask{ticket, now};
  ++count;
  return ticket;
}

void KivoCache::TrialLedger::Pay(std::chrono::steady_clock::time_point now) {
  DropOverdue(now);
  if (count == 0) return;  // an answer nobody here asked for (another program, an operator's own report)
  // Answers settle asks in order: the oldest open ask is paid, and every ticket up to paidThrough
  // counts as answered.
  paidThrough = open[first].ticket;
  first = (first + 1) % kOpen;
  --count;
}

uint64_t KivoCache::NoteTrialAsked(unsigned id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (id == kivo::kAllProcessors) {
    // A broadcast adds an ask to every operator ledger after kFirstOperatorId through
    // kLastOperatorId. It returns 0 because no single ticket can track the answers.
    for (unsigned n = kivo::kFirstOperatorId + 1; n <= kivo::kLastOperatorId; ++n) trialLedgers[n].Push(now);
    return 0;
  }
  // IDs outside the ledger table get ticket 0, which CancelTrialAsk and TrialAnswerTo ignore.
  return id < trialLedgers.size() ? trialLedgers[id].Push(now) : 0;
}

void KivoCache::CancelTrialAsk(unsigned id, uint64_t ticket) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (id >= trialLedgers.size() || ticket == 0) return;
  TrialLedger& l = trialLedgers[id];
  // Only the newest can be taken back (the caller asked and did not send, nothing since).
  if (l.count > 0 && l.open[(l.first + l.count - 1) % TrialLedger::kOpen].ticket == ticket) --l.count;
}

std::vector<uint8_t> KivoCache::TrialAnswerTo(unsigned id, uint64_t ticket) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  // The returned bytes are the current descriptor, which may come from an answer later than the
  // one that paid this ticket.
  if (id >= trialLedgers.size() || ticket == 0 || trialLedgers[id].paidThrough < ticket) return {};
  const auto it = trialDescriptors.find(id);
  if (it == trialDescriptors.end() || !it->second) return {};
  return std::vector<uint8_t>(it->second->begin(), it->second->end());
}

void KivoCache::ResetTrialDescriptor(unsigned id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (trialDescriptors.empty()) return;
  const auto it = id == 0 ? trialDescriptors.begin() : trialDescriptors.find(id);
  // Only the descriptor is cleared; the entry stays, so IsOperator still reports the ID, and
  // GetTrialDescriptor returns empty until a new descriptor is stored.
  if (it != trialDescriptors.end()) it->second.reset();
}
