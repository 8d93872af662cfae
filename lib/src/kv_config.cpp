// kivolib's configuration functions: stream enables, filters, spike thresholds, digital
// outputs and fast settle. Every write is unconfirmed but those of the _confirmed forms.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib.h"
#include "kivolib/Commands.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoSosFilterDesc.h"
#include "protocol/KivoStreamDescriptors.h"
#include "protocol/KivoStreamNames.h"

namespace {

using kivo::ByteView;

// The view points into `bytes` and is valid only while that vector lives unchanged, so callers
// keep the bytes in a named local or use the view within the same expression.
ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

// Lets the diagnostics print a null name as "(null)" instead of passing null to %s.
const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

// Answers the stream's enable value. A null or unknown stream answers -1 with KV_ERR_NOT_FOUND,
// printed on standard error.
int SignalOf(const char* name, unsigned electrode, const char* stream) {
  return kv::Guarded(name, [&](KivoCache&) {
    const int e = static_cast<int>(electrode);
    kv::SignalEnable enable;
    if (stream == nullptr || kv::LookUpSignal(electrode, stream, &enable) == kv::SignalResult::kNoStream) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "stream %s not found for electrode %d", Text(stream), e);
      return -1;
    }
    // A negative enable value is returned unchanged, but KV_ERR_NOT_FOUND is recorded quietly so
    // that Framed treats it as a failure. On success the code is cleared, so a code left by the
    // lookup cannot make Framed read a found value as failed.
    if (enable.value < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "no enable property for stream %s of electrode %d", stream, e);
    else kv::ClearError();
    return enable.value;
  });
}

// Answers 0 once the write is handed on, -1 for a null or unknown stream, and -2 when the stream
// exists but has no enable property; every failure is printed on standard error.
int SignalSet(const char* name, unsigned electrode, const char* stream, int enable) {
  return kv::Guarded(name, [&](KivoCache&) {
    const int e = static_cast<int>(electrode);
    kv::SignalEnable found;
    const kv::SignalResult r = stream != nullptr ? kv::LookUpSignal(electrode, stream, &found) : kv::SignalResult::kNoStream;
    if (r == kv::SignalResult::kNoStream) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "stream %s not found for electrode %d", Text(stream), e);
      return -1;
    }
    if (r == kv::SignalResult::kNoEnable) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "cannot find stream %s for electrode %d", stream, e);
      return -2;
    }
    // `enable != 0` makes any nonzero argument mean on.
    kv::WriteSignal(found, enable != 0, false);
    kv::ClearError();
    return 0;
  });
}

// Looks up the fast settle of front end f (its first electrode); false after the
// diagnostic. kv_ functions need both the selection and the duration.
bool FindFastSettle(const char* name, unsigned f, const char* type, kv::FastSettle& fs) {
  // The front end is looked up by its first electrode, for example f = 2 gives 2 *
  // kChannelsPerFrontEnd. Front ends above 0xFFFF are answered as kNoModule without any lookup.
  const unsigned electrode = f * kivo::kChannelsPerFrontEnd;
  const kv::FastSettleResult r =
      f > 0xFFFFu ? kv::FastSettleResult::kNoModule : kv::FindFastSettle(electrode, type != nullptr ? type : "", &fs);
  switch (r) {
    case kv::FastSettleResult::kNoModule:
      // These two diagnostics print under "verify_fast_settle_fe", not under the caller's name.
      kv::ErrMsgCode(KV_ERR_NOT_FOUND, "verify_fast_settle_fe", "Invalid front end %d\n", static_cast<int>(f));
      return false;
    case kv::FastSettleResult::kNotSupportedModule:
      kv::ErrMsgCode(KV_ERR_NOT_FOUND, "verify_fast_settle_fe", "%s", kv::FastSettleUnsupportedText(fs.label).c_str());
      return false;
    case kv::FastSettleResult::kBadType:
      kv::ErrMsg(name, "invalid command string %s, should be 'stim' or 'digin'\n", Text(type));
      return false;
    // kNoSelection, and kOk without a duration, both fall through to the "does not support fast
    // settle" message, so the function returns true only for kOk with a duration present.
    case kv::FastSettleResult::kNoSelection:
      break;
    case kv::FastSettleResult::kOk:
      if (fs.duration.present()) return true;
      break;
  }
  kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "front end %d does not support fast settle\n", static_cast<int>(f));
  return false;
}

}  // namespace

extern "C" {

// All five getters print under "kv_signal". The four typed forms pass fixed stream names, so only
// kv_signal itself can meet a null stream.
int kv_signal(unsigned electrode, const char* stream) { return SignalOf("kv_signal", electrode, stream); }
int kv_signal_raw(unsigned electrode) { return SignalOf("kv_signal", electrode, kivo::streams::kRaw); }
int kv_signal_spk(unsigned electrode) { return SignalOf("kv_signal", electrode, kivo::streams::kSpike); }
int kv_signal_lfp(unsigned electrode) { return SignalOf("kv_signal", electrode, kivo::streams::kLfp); }
int kv_signal_stim(unsigned electrode) { return SignalOf("kv_signal", electrode, kivo::streams::kStim); }

int kv_signal_set(unsigned electrode, const char* stream, int enable) {
  return SignalSet("kv_signal_set", electrode, stream, enable);
}
int kv_signal_set_raw(unsigned electrode, int enable) { return SignalSet("kv_signal_set_raw", electrode, kivo::streams::kRaw, enable); }
int kv_signal_set_spk(unsigned electrode, int enable) { return SignalSet("kv_signal_set_spk", electrode, kivo::streams::kSpike, enable); }
int kv_signal_set_lfp(unsigned electrode, int enable) { return SignalSet("kv_signal_set_lfp", electrode, kivo::streams::kLfp, enable); }
int kv_signal_set_stim(unsigned electrode, int enable) {
  return SignalSet("kv_signal_set_stim", electrode, kivo::streams::kStim, enable);
}

// The arguments are checked before anything is copied. n = 0 is accepted even with null arrays and
// passes empty lists on, but a null stream is always rejected.
int kv_signal_set_confirmed(const unsigned* electrodes, const int* enables, int n, const char* stream) {
  return kv::Guarded("kv_signal_set_confirmed", [&](KivoCache&) {
    if (n < 0 || stream == nullptr || (n > 0 && (electrodes == nullptr || enables == nullptr))) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_signal_set_confirmed: invalid arguments");
      return -1;
    }
    const std::vector<unsigned> ids(electrodes, electrodes + n);
    std::vector<bool> on(static_cast<size_t>(n));
    // Any nonzero entry of `enables` means on.
    for (int i = 0; i < n; ++i) on[static_cast<size_t>(i)] = enables[i] != 0;
    const kv::SignalSetOutcome outcome = kv::SetSignalEnables(ids, stream, on);
    // The outcome is checked in this order: conflict, then a failed write, then a failed lookup. A
    // failed write adds no code of its own; it keeps what SetSignalEnables recorded, or else
    // Framed records KV_ERR_INTERNAL.
    if (outcome.conflict) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "%s", kv::SignalConflictText(outcome, ids, stream, 0).c_str());
      return -1;
    }
    if (outcome.writeFailed) return -1;
    if (outcome.lookup != kv::SignalResult::kOk) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream, outcome.id);
      return -1;
    }
    // Clears codes recorded along the way, so that Framed reads the 0 as success.
    kv::ClearError();
    return 0;
  });
}

// `names` holds `max` rows of 128 chars. A null buffer or max <= 0 answers 0 without a lookup. A
// negative count is returned as is, with KV_ERR_NOT_FOUND recorded so that Framed counts it as a
// failure.
int kv_filter_list_names(char* names, int max, int electrode) {
  return kv::Guarded("kv_filter_list_names", [&](KivoCache& cache) {
    if (names == nullptr || max <= 0) return 0;
    const int got = cache.GetFilterStrings(reinterpret_cast<char(*)[128]>(names), max, electrode);
    if (got < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %d has no filters", electrode);
    return got;
  });
}

// Answers the filter combo's item count and writes its current selection, each read as 0 when
// absent. A null type or a missing selection property answers -1.
int kv_filter_list_selection(int* selection, int electrode, const char* type) {
  return kv::Guarded("kv_filter_list_selection", [&](KivoCache&) {
    const std::vector<uint8_t> box =
        type != nullptr ? kv::FilterSelection(static_cast<unsigned>(electrode), type).bytes : std::vector<uint8_t>();
    if (box.empty()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_filter_list_selection: invalid filter string: %s", Text(type));
      return -1;
    }
    const kivo::KivoComboBox combo(View(box));
    if (selection != nullptr) *selection = combo.selection().value_or(0);
    return static_cast<int>(combo.itemCount().value_or(0));
  });
}

// The selection must lie in [0, items), so with 4 items only 0 to 3 pass. A SendSelection that
// fails is reported under the same "invalid selection" message.
int kv_filter_set(int electrode, const char* type, int selection) {
  return kv::Guarded("kv_filter_set", [&](KivoCache&) {
    const kv::Property box = type != nullptr ? kv::FilterSelection(static_cast<unsigned>(electrode), type) : kv::Property();
    if (!box.present()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_filter_set: invalid filter string: %s", Text(type));
      return -1;
    }
    const int items = kivo::KivoComboBox(View(box.bytes)).itemCount().value_or(0);
    if (selection < 0 || selection >= items || !kv::SendSelection(box, static_cast<uint16_t>(selection))) {
      kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_filter_set: invalid selection: %d\n", selection);
      return -1;
    }
    kv::ClearError();
    return 0;
  });
}

// The same checks as kv_filter_set, but silent, followed by a confirmed write. A failed
// confirmation returns -1 with whatever ConfirmSelection recorded, else KV_ERR_INTERNAL from
// Framed.
int kv_filter_set_confirmed(int electrode, const char* type, int selection) {
  return kv::Guarded("kv_filter_set_confirmed", [&](KivoCache&) {
    const kv::Property box = type != nullptr ? kv::FilterSelection(static_cast<unsigned>(electrode), type) : kv::Property();
    if (!box.present()) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "kv_filter_set_confirmed: invalid filter string: %s", Text(type));
      return -1;
    }
    const int items = kivo::KivoComboBox(View(box.bytes)).itemCount().value_or(0);
    if (selection < 0 || selection >= items) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_filter_set_confirmed: invalid selection: %d", selection);
      return -1;
    }
    if (!kv::ConfirmSelection(box, static_cast<uint16_t>(selection))) return -1;
    kv::ClearError();
    return 0;
  });
}

// With a null name, an uninitialised library prints nothing and records KV_ERR_NOT_OPEN quietly.
// Both notInit and failure are nullptr, so null is the only failure answer. A success returns a
// record allocated with calloc.
kv_filter_desc* kv_filter_get_desc(int electrode, const char* type, int selection) {
  return kv::Guarded<kv_filter_desc*>(nullptr, nullptr, nullptr, [&](KivoCache&) -> kv_filter_desc* {
    const unsigned e = static_cast<unsigned>(electrode);
    const std::vector<uint8_t> box = type != nullptr ? kv::FilterSelection(e, type).bytes : std::vector<uint8_t>();
    if (box.empty()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_get_filter_desc: invalid filter string: %s", Text(type));
      return nullptr;
    }
    const int items = kivo::KivoComboBox(View(box)).itemCount().value_or(0);
    // The descriptor is looked up only for a selection inside the combo's items. Any other
    // selection leaves `stored` empty and is reported as an invalid selection.
    const std::vector<uint8_t> stored = selection >= 0 && selection < items
                                            ? kv::FilterDescriptor(e, type, selection).bytes
                                            : std::vector<uint8_t>();
    if (stored.empty()) {
      kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_get_filter_desc: invalid selection: %d\n", selection);
      return nullptr;
    }
    const kivo::KivoSosFilterDesc sos(View(stored));
    const std::vector<kivo::SosSection> sections = sos.Sections();
    const size_t s = sections.size();  // the sections both counted and stored
    // The record type declares one section; a filter without sections still gets its size.
    const size_t bytes = KV_FILTER_DESC_BYTES(s) < sizeof(kv_filter_desc) ? sizeof(kv_filter_desc) : KV_FILTER_DESC_BYTES(s);
    // calloc zeroes the record, so any field not set below, and the unused tail of the label, read
    // as zero.
    auto* desc = static_cast<kv_filter_desc*>(std::calloc(1, bytes));
    if (desc == nullptr) {
      kv::Fail(KV_ERR_INTERNAL, kivo::LogStream::Err, "kv_get_filter_desc: malloc failed\n");
      return nullptr;
    }
    // snprintf cuts a long label to fit and always terminates it.
    std::snprintf(desc->label, sizeof desc->label, "%s", sos.label().c_str());
    desc->centerFrequency = sos.centerFrequency().value_or(0);
    desc->lowCutoff = sos.lowCutoff().value_or(0);
    desc->highCutoff = sos.highCutoff().value_or(0);
    desc->centerOrder = sos.centerOrder().value_or(0);
    desc->lowOrder = sos.lowOrder().value_or(0);
    desc->lowFlags = sos.lowFlags().value_or(0);
    desc->highOrder = sos.highOrder().value_or(0);
    desc->highFlags = sos.highFlags().value_or(0);
    desc->maxSections = sos.maxSections().value_or(0);
    // numSections is the number of sections copied in the loop below, taken from the parsed
    // descriptor.
    desc->numSections = static_cast<uint8_t>(s);
    for (size_t j = 0; j < s; ++j) {
      desc->sections[j].b0 = sections[j].b0;
      desc->sections[j].b1 = sections[j].b1;
      desc->sections[j].a1 = sections[j].a1;
      desc->sections[j].a2 = sections[j].a2;
    }
    return desc;
  });
}

int kv_filter_set_custom(int electrode, const char* type, const kv_filter_desc* desc) {
  return kv::Guarded("kv_filter_set_custom", [&](KivoCache&) {
    const unsigned e = static_cast<unsigned>(electrode);
    const kv::Property box = type != nullptr ? kv::FilterSelection(e, type) : kv::Property();
    const int items = box.bytes.empty() ? 0 : kivo::KivoComboBox(View(box.bytes)).itemCount().value_or(0);
    // The type is accepted only when its combo has items and the last item has a descriptor;
    // otherwise -1 with KV_ERR_NOT_FOUND.
    if (items <= 0 || !kv::FilterDescriptor(e, type, items - 1).present()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_get_filter_desc: invalid filter string: %s", Text(type));
      return -1;
    }
    if (desc == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_filter_set_custom: no descriptor");
      return -1;
    }
    // The section count is capped at kMaxWireSections before any section is read. The caller's
    // record must hold numSections entries, since exactly that many are read.
    if (desc->numSections > kivo::KivoSosFilterDesc::kMaxWireSections) {
      kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_filter_set_custom: %d sections do not fit one packet (at most %d)\n",
                   static_cast<int>(desc->numSections), static_cast<int>(kivo::KivoSosFilterDesc::kMaxWireSections));
      return -1;
    }
    kivo::KivoSosFilterDesc::Fields f;
    // strnlen bounds the label at its array size, so a label without a terminator is not read past
    // its end.
    f.label = std::string(desc->label, strnlen(desc->label, sizeof desc->label));
    f.centerFrequency = desc->centerFrequency;
    f.lowCutoff = desc->lowCutoff;
    f.highCutoff = desc->highCutoff;
    f.centerOrder = desc->centerOrder;
    // centerFlags is always sent as 0, not taken from `desc`.
    f.centerFlags = 0;
    f.lowOrder = desc->lowOrder;
    f.lowFlags = desc->lowFlags;
    f.highOrder = desc->highOrder;
    f.highFlags = desc->highFlags;
    f.maxSections = desc->maxSections;
    for (unsigned j = 0; j < desc->numSections; ++j)
      f.sections.push_back({desc->sections[j].b0, desc->sections[j].b1, desc->sections[j].a1, desc->sections[j].a2});
    // A failed send answers -1 with the code SendCustomFilter recorded, or else KV_ERR_INTERNAL
    // from Framed.
    return kv::SendCustomFilter(e, type, kivo::KivoSosFilterDesc::Build(f)) ? 0 : -1;
  });
}

// Has no failure path of its own: it answers 0 with whatever GetSpikeThreshValues returns, and
// skips any null output.
int kv_spk_thresh(float* lower, float* upper, unsigned electrode) {
  return kv::Guarded("kv_spk_thresh", [&](KivoCache& cache) {
    const std::pair<float, float> t = cache.GetSpikeThreshValues(static_cast<int>(electrode), nullptr, nullptr);
    if (lower != nullptr) *lower = t.first;
    if (upper != nullptr) *upper = t.second;
    return 0;
  });
}

int kv_spk_thresh_set(unsigned electrode, float lower, float upper) {
  return kv::Guarded("kv_spk_thresh_set", [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    // The same lookup reports where the threshold property is; -1 left in either out-parameter
    // means there is no property to write.
    cache.GetSpikeThreshValues(static_cast<int>(electrode), &module, &id);
    if (module < 0 || id < 0) {  // no threshold property to write
      kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %u has no spike threshold property", electrode);
      return -1;
    }
    const float values[2] = {lower, upper};
    // Both thresholds travel as one two-element float array, lower first. SendFloatArray's result
    // is not checked, so 0 only means the write was handed on.
    const std::vector<uint8_t> payload = kivo::KivoFloatArray::Build(values, 2);
    kv::SendFloatArray(payload.data(), payload.size(), static_cast<unsigned>(module), static_cast<unsigned>(id));
    return 0;
  });
}

int kv_digout(const unsigned* outputs, const unsigned* values, int count) {
  return kv::Guarded("kv_digout", [&](KivoCache&) {
    // With count > 0 both arrays are required. A negative count is passed on as 0.
    if (count > 0 && (outputs == nullptr || values == nullptr)) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_digout: no outputs or values");
      return -1;
    }
    return kv::SetDigitalOutputs(outputs, values, count < 0 ? 0u : static_cast<unsigned>(count)) ? 0 : -1;
  });
}

int kv_fast_settle_get_choices(unsigned f, const char* type, char* names, int size, int* selection) {
  return kv::Guarded("kv_fast_settle_get_choices", [&](KivoCache&) {
    kv::FastSettle fs;
    // FindFastSettle has already printed and recorded the failure, so this returns -1 without
    // adding anything.
    if (!FindFastSettle("kv_fast_settle_get_choices", f, type, fs)) return -1;
    const kivo::KivoComboBox box(View(fs.selection.bytes));
    const unsigned items = box.itemCount().value_or(0);
    // The count comes from the instrument: write no more 128-byte rows than `size` bytes
    // hold, and answer the count all of them would need.
    const size_t rows = names != nullptr && size > 0 ? static_cast<size_t>(size) / 128 : 0;
    for (size_t k = 0; k < fs.choices.size() && k < items && k < rows; ++k)
      std::snprintf(names + 128 * k, 128, "%s", fs.choices[k].c_str());
    if (selection != nullptr) *selection = box.selection().value_or(0);
    kv::ClearError();
    return static_cast<int>(items);
  });
}

int kv_fast_settle_get_duration(unsigned f, const char* type, float* duration) {
  return kv::Guarded("kv_fast_settle_get_duration", [&](KivoCache&) {
    kv::FastSettle fs;
    if (!FindFastSettle("kv_fast_settle_get_duration", f, type, fs)) return -1;
    // The stored duration property is read as a KivoFloat; when it has no value, -1 is answered
    // quietly with KV_ERR_NOT_FOUND.
    const auto value = kivo::KivoFloat(View(fs.duration.bytes)).value();
    if (!value) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "front end %u has no fast settle duration", f);
      return -1;
    }
    if (duration != nullptr) *duration = *value;
    kv::ClearError();
    return 0;
  });
}

// Both settings are optional (null leaves one unchanged). The selection is checked and sent before
// the duration is checked, so a rejected duration still leaves a valid selection sent.
int kv_fast_settle(unsigned f, const char* type, const int* selection, const float* duration) {
  return kv::Guarded("kv_fast_settle", [&](KivoCache&) {
    kv::FastSettle fs;
    if (!FindFastSettle("kv_fast_settle", f, type, fs)) return -1;
    if (selection != nullptr) {
      const int items = kivo::KivoComboBox(View(fs.selection.bytes)).itemCount().value_or(0);
      if (*selection < 0 || *selection >= items || !kv::SendSelection(fs.selection, static_cast<uint16_t>(*selection))) {
        kv::ErrMsgCode(KV_ERR_ARGUMENT, "kv_fast_settle", "invalid selection %d out of range [0:%d]\n", *selection, items);
        return -1;
      }
    }
    if (duration != nullptr) {
      const kivo::KivoFloat stored(View(fs.duration.bytes));
      // The printed range is the stored minimum and maximum, each 0 when absent.
      // WriteFastSettleDuration's result is not checked.
      if (kv::CheckFastSettleDuration(fs, *duration) != kv::DurationCheck::kOk) {
        kv::ErrMsgCode(KV_ERR_ARGUMENT, "kv_fast_settle", "invalid duration %f out of range [%f:%f]\n", *duration,
                       stored.minimum().value_or(0), stored.maximum().value_or(0));
        return -1;
      }
      kv::WriteFastSettleDuration(fs, *duration, false);
    }
    // Clears codes recorded along the way, so that Framed reads the 0 as success.
    kv::ClearError();
    return 0;
  });
}

}  // extern "C"
