// The cache's property lookups: for an electrode, the stored property that does a given
// job (and the module and id to write it back to), plus the conversion factors of its
// spike and stimulation waveforms.
#include <algorithm>
#include <cstring>

#include "cache/KivoCache.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoStreamDescriptors.h"
#include "protocol/KivoStreamNames.h"

using kivo::ByteView;

namespace {

// Each calibration page after the first holds up to 128 16-bit words, read from byte 20 of that
// page's property onward.
constexpr unsigned kCalibPageWords = 128;
constexpr size_t kCalibPageOffset = 20;
constexpr uint8_t kTypeBool = kivo::TypeByte(kivo::KivoTypeId::KivoBool);
constexpr uint8_t kTypeModuleScopeDesc = kivo::TypeByte(kivo::KivoTypeId::KivoModuleScopePropertyDesc);

// Copies a text into one 128-byte row: at most 127 characters, the rest of the row zero.
void CopyRow(char* row, const std::string& text) {
  // A 200-character text gives n = 127, and byte 127 becomes the terminating zero. A 10-character
  // text gets its 10 bytes followed by 118 zero bytes.
  const size_t n = std::min(text.size(), KivoCache::kLabelRowBytes - 1);
  std::memcpy(row, text.data(), n);
  std::memset(row + n, 0, KivoCache::kLabelRowBytes - n);
}

unsigned ChannelOf(int electrode) { return kivo::FrontEndChannel(static_cast<unsigned>(electrode)); }

// The enable value of a signal's Bool, or -1 when it is absent.
int EnableValue(ByteView enable) {
  const auto v = kivo::KivoBool(enable).value();
  return v ? static_cast<int>(*v) : -1;
}

}  // namespace

// Shared body of the per-electrode lookups. Under the cache lock it maps the electrode to its
// hardware module. Only when that module is stored does it write the module number and pass the
// module and the caller's id pointer to the accessor, whose result is returned. An electrode
// without a stored module leaves both out-parameters untouched and yields an empty property.
template <typename Accessor>
CachedProperty KivoCache::NamedLookup(int electrode, int* module, int* id, Accessor accessor) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h)) : nullptr;
  if (!md) return {};
  if (module) *module = h;
  return accessor(*md, id);
}

// Combo box items are consecutive property ids starting at the box's first item id. For first 50,
// count 5 and maxLabels 3, items 50, 51 and 52 fill rows 0 to 2 with their text from byte 12 on. A
// null label array, or a box lacking either field, writes nothing.
void KivoCache::CopyItemLabels(const ModuleData& md, ByteView comboBox, char (*labels)[128],
                               unsigned maxLabels) const {
  if (!labels) return;
  const kivo::KivoComboBox box(comboBox);
  const auto first = box.firstItemId();
  const auto count = box.itemCount();
  if (!first || !count) return;
  const unsigned rows = std::min<unsigned>(*count, maxLabels);
  for (unsigned k = 0; k < rows; ++k) {
    const kivo::KivoComboBoxItem item(md.GetKivoProperty(static_cast<int>(*first + k)));
    CopyRow(labels[k], item.Bytes().Text(12, kLabelRowBytes));
  }
}

CachedProperty KivoCache::GetFastSettleStimComboBox(int electrode, int* module, int* id, char (*labels)[128],
                                              unsigned maxLabels) {
  // Labels are copied only when the box itself is stored; the box is returned either way, so an
  // empty result means no box and no labels.
  return NamedLookup(electrode, module, id, [&](const ModuleData& md, int* pid) {
    const ByteView box = md.GetFastSettleStimComboBox(pid);
    if (box.data()) CopyItemLabels(md, box, labels, maxLabels);
    return box;
  });
}

// With null labels, CopyItemLabels returns at once, so this is a plain lookup.
CachedProperty KivoCache::GetFastSettleStimComboBox(int electrode, int* module, int* id) {
  return GetFastSettleStimComboBox(electrode, module, id, nullptr, 0);
}

CachedProperty KivoCache::GetFastSettleSourceComboBox(int electrode, int* module, int* id) {
  return GetFastSettleSourceComboBox(electrode, module, id, nullptr, 0);
}

CachedProperty KivoCache::GetFastSettleSourceComboBox(int electrode, int* module, int* id, char (*labels)[128],
                                                unsigned maxLabels) {
  return NamedLookup(electrode, module, id, [&](const ModuleData& md, int* pid) {
    const ByteView box = md.GetFastSettleSourceComboBox(pid);
    if (box.data()) CopyItemLabels(md, box, labels, maxLabels);
    return box;
  });
}

// Defines a cache lookup that forwards to the ModuleData getter given as the second argument. The
// stim enable and stim trigger lookups map to getters with different names.
#define KIVO_NAMED_LOOKUP(CacheName, ModuleName)                                                    \
  CachedProperty KivoCache::CacheName(int electrode, int* module, int* id) {                         \
    return NamedLookup(electrode, module, id,                                                        \
                       [](const ModuleData& md, int* pid) { return md.ModuleName(pid); });           \
  }

KIVO_NAMED_LOOKUP(GetFastSettleStimDurFloat, GetFastSettleStimDurFloat)
KIVO_NAMED_LOOKUP(GetFastSettleDurFloat, GetFastSettleDurFloat)
KIVO_NAMED_LOOKUP(GetStimModuleEnable, GetStimEnableBool)
KIVO_NAMED_LOOKUP(GetStimTriggerEnable, GetStimTriggerBool)
KIVO_NAMED_LOOKUP(GetStimScaleFloat, GetStimScaleFloat)
KIVO_NAMED_LOOKUP(GetStimTriggerSourceComboBox, GetStimTriggerSourceComboBox)
KIVO_NAMED_LOOKUP(GetStimTriggerTypeComboBox, GetStimTriggerTypeComboBox)
KIVO_NAMED_LOOKUP(GetStimEventTriggerMap, GetStimEventTriggerMap)
KIVO_NAMED_LOOKUP(GetStimResComboBox, GetStimResComboBox)
KIVO_NAMED_LOOKUP(GetADC2PhysComboBox, GetADC2PhysComboBox)
KIVO_NAMED_LOOKUP(GetHwLowCornerComboBox, GetHwLowCornerComboBox)

#undef KIVO_NAMED_LOOKUP

CachedProperty KivoCache::GetDigitalCaptureBitChange(int* module, int* id) {
  // Digital capture belongs to the fixed digital module, whatever the electrode. The module is
  // written only when that module is stored.
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(kDigitalModule);
  if (!md) return {};
  if (module) *module = static_cast<int>(kDigitalModule);
  return md->GetDigitalBitChangeBool(id);
}

// Scans module 0's module-scope descriptors in id order and returns the first that meets every
// check, writing module 0 and the described id. The result is empty when the block or its fields
// are absent, or when nothing matches.
CachedProperty KivoCache::GetGlobalStimEnable(int* module, int* id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(0);
  if (!md) return {};
  const kivo::KivoPropertyBlockDesc block(md->GetModuleScopePropertyBlockDesc());
  const auto first = block.firstId();
  const auto count = block.count();
  if (!first || !count) return {};
  for (unsigned k = 0; k < *count; ++k) {
    const ByteView p = md->GetKivoProperty(static_cast<int>(*first + k));
    const kivo::KivoModuleScopePropertyDesc desc(p);
    // A candidate must itself be a module-scope descriptor, describe a Bool and carry exactly this
    // name.
    if (!desc.HasType(kTypeModuleScopeDesc) || desc.describedType() != kTypeBool || desc.name() != "Stim Enable")
      continue;
    const auto described = desc.describedId();
    if (!described) continue;
    const ByteView enable = md->GetKivoProperty(*described);
    // The described property's own type is checked too, so a descriptor pointing at a property
    // stored with another type is passed over.
    if (!kivo::KivoProperty(enable).HasType(kTypeBool)) continue;
    if (module) *module = 0;
    if (id) *id = *described;
    return enable;
  }
  return {};
}

// Filter combo boxes live in the module right after the electrode's hardware module, hence h + 1.
// A missing module yields an empty property.
CachedProperty KivoCache::GetFilterComboBox(unsigned electrode, const char* name, int* module, int* id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(electrode);
  if (h < 0) return {};
  if (module) *module = h + 1;
  const ModuleData* md = Module(static_cast<unsigned>(h) + 1);
  return md ? md->GetFilterComboBox(name, id) : ByteView{};
}

// choice indexes the items of the named filter combo box; the item's associated property is the
// descriptor returned.
CachedProperty KivoCache::GetSosFilterDesc(int electrode, const char* name, int choice, int* module, int* id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = h >= 1 ? Module(static_cast<unsigned>(h) + 1) : nullptr;
  if (!md) return {};
  if (module) *module = h + 1;
  return md->GetSosFilterDesc(name, choice, id);
}

// Returns -1 when the electrode's filter module is not stored, 0 when there is no destination or
// count is not positive, and otherwise the number of rows written, at most count.
int KivoCache::GetFilterStrings(char (*dst)[128], int count, int electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h) + 1) : nullptr;
  if (!md) return -1;
  if (!dst || count <= 0) return 0;
  int n = 0;
  for (const auto& key : md->GetFilterStrings()) {
    if (n >= count) break;
    CopyRow(dst[n++], key);
  }
  return n;
}

// Writes the hardware module's stream names first, then the next module's names, unless the
// hardware module is of the analog inputs kind. Both share one cap of count rows. Returns -1 when
// the hardware module is absent.
int KivoCache::GetStreamStrings(char (*dst)[128], int count, int electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h)) : nullptr;
  if (!md) return -1;
  if (!dst || count <= 0) return 0;
  int n = 0;
  for (const auto& name : md->GetStreamStrings()) {
    if (n >= count) return n;
    CopyRow(dst[n++], name);
  }
  if (md->ModuleKind() == kivo::kModuleKindAnalogInputs) return n;
  if (const ModuleData* next = Module(static_cast<unsigned>(h) + 1)) {
    for (const auto& name : next->GetStreamStrings()) {
      if (n >= count) return n;
      CopyRow(dst[n++], name);
    }
  }
  return n;
}

// The caller holds the lock and has checked that Module(h) is stored. The name is looked up in
// module h first. With analogStays, the analog module resolves to itself even for an unknown name,
// giving stream -1. Otherwise the next module is tried: a name unknown in module 4 but stream 2 in
// module 5 yields module 5, stream 2.
bool KivoCache::ResolveStream(int h, const char* name, bool analogStays, int* module, int* stream) {
  const std::string key(name ? name : "");
  const ModuleData* md = Module(static_cast<unsigned>(h));
  int s = md->GetStreamId(key);
  if (s >= 0 || (analogStays && h == static_cast<int>(kAnalogModule))) {
    *module = h;
    *stream = s;
    return true;
  }
  const ModuleData* next = Module(static_cast<unsigned>(h) + 1);
  s = next ? next->GetStreamId(key) : -1;
  if (s < 0) return false;
  *module = h + 1;
  *stream = s;
  return true;
}

CachedProperty KivoCache::GetOutputStreamDesc(int electrode, const char* name, int* module, int* stream) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  if (h < 0 || !Module(static_cast<unsigned>(h))) return {};
  int m = 0;
  int s = -1;
  if (!ResolveStream(h, name, true, &m, &s)) return {};
  if (module) *module = m;
  if (stream) *stream = s;
  // With analogStays, module and stream can be written with stream -1, and the result is then
  // empty.
  return s >= 0 ? Module(static_cast<unsigned>(m))->GetOutputStreamDesc(static_cast<unsigned>(s)) : ByteView{};
}

// Returns the Bool value of the named signal's enable property, or -1. The hardware module is
// written before any check, so a caller sees it even when the lookup fails. Module numbers at or
// below 0 are refused.
int KivoCache::GetSignalEnableProp(int electrode, const char* name, int* module, int* id, int* channels) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  if (module) *module = h;
  if (h <= 0 || !Module(static_cast<unsigned>(h))) return -1;
  int m = 0;
  int s = -1;
  if (!ResolveStream(h, name, false, &m, &s)) return -1;
  if (module) *module = m;
  const ModuleData* md = Module(static_cast<unsigned>(m));
  const kivo::KivoOutputStreamDesc desc(md->GetOutputStreamDesc(static_cast<unsigned>(s)));
  const std::string shortName = desc.shortName();
  // Spike and stim streams have one descriptor per front-end channel after the base one, so the
  // channel is added: base stream 3 with channel 2 reads stream 5. The channel count comes from
  // the base stream's descriptor.
  if (shortName == kivo::streams::kSpike || shortName == kivo::streams::kStim) s += static_cast<int>(ChannelOf(electrode));
  const ByteView enable = md->GetSignalEnableProp(s, id);
  if (channels) {
    if (const auto n = desc.channelCount()) *channels = *n;
  }
  return enable.data() ? EnableValue(enable) : -1;
}

// Both outputs are zeroed first, so every failure leaves module and id at 0 unless the digital
// module is found.
int KivoCache::GetDigIOSignalProp(int* module, int* id) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  if (module) *module = 0;
  if (id) *id = 0;
  const ModuleData* md = Module(kDigitalModule);
  if (!md) return -1;
  if (module) *module = static_cast<int>(kDigitalModule);
  const int s = md->GetStreamId(kivo::streams::kDigitalIn);
  if (s < 0) return -1;
  const ByteView enable = md->GetSignalEnableProp(s, id);
  return enable.data() ? EnableValue(enable) : -1;
}

// Returns the calibration stamp, read as a 32-bit value at byte 16 of the first calibration page,
// or 0 when the module or table is missing. Later pages are copied into dst only when asked for.
unsigned KivoCache::GetStimCalibData(int electrode, uint16_t* dst, int* module, int* firstId, size_t dstWords) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(static_cast<unsigned>(electrode));
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h)) : nullptr;
  if (!md) return 0;
  if (module) *module = h;
  int first = 0;
  int pages = -1;  // stays -1 when the module has no calibration descriptor
  const ByteView stamp = md->GetStimCalibTable(&first, &pages);
  // firstId is written only when the module has a calibration descriptor, even if its first page
  // is not yet stored.
  if (pages >= 0 && firstId) *firstId = first;
  if (!stamp.data()) return 0;
  const unsigned timestamp = stamp.U32(16).value_or(0);
  // A stamp of 3 or less, or a table of one page, is returned without copying.
  if (!dst || timestamp <= 3 || pages <= 1) return timestamp;
  // Page k fills words (k-1)*128 onward. For 3 pages and dstWords 200, page 1 fills words 0 to 127
  // and page 2 fills words 128 to 199, i.e. 72 words.
  for (int k = 1; k < pages; ++k) {
    const size_t base = static_cast<size_t>(k - 1) * kCalibPageWords;
    if (base >= dstWords) break;
    const ByteView page = md->GetWordArray(first + k);
    // A missing page leaves its words in dst untouched. A page shorter than its share stops at its
    // last full word.
    if (!page.data()) continue;
    const size_t words = std::min<size_t>(kCalibPageWords, dstWords - base);
    for (size_t w = 0; w < words; ++w) {
      const auto v = page.U16(kCalibPageOffset + 2 * w);
      if (!v) break;
      dst[base + w] = *v;
    }
  }
  return timestamp;
}

// Spike streams are in the module after the hardware module, one descriptor per front-end channel
// past the base stream. Returns 0 when any step is missing.
float KivoCache::GetSpikeConv(unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(electrode);
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h) + 1) : nullptr;
  const int s = md ? md->GetStreamId(kivo::streams::kSpike) : -1;
  if (s < 0) return 0.0f;
  const kivo::KivoOutputStreamDesc desc(md->GetOutputStreamDesc(static_cast<unsigned>(s) + kivo::FrontEndChannel(electrode)));
  return desc.conversionFactor().value_or(0.0f);
}

// Unlike spike, the stim stream is in the hardware module itself.
float KivoCache::GetStimConv(unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int h = HWModuleLocked(electrode);
  const ModuleData* md = h >= 0 ? Module(static_cast<unsigned>(h)) : nullptr;
  const int s = md ? md->GetStreamId(kivo::streams::kStim) : -1;
  if (s < 0) return 0.0f;
  const kivo::KivoOutputStreamDesc desc(md->GetOutputStreamDesc(static_cast<unsigned>(s) + kivo::FrontEndChannel(electrode)));
  return desc.conversionFactor().value_or(0.0f);
}
