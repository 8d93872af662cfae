// The command layer's settings: named properties, confirmed writes, stream enables and fast
// settle, shared by the kv_ configuration functions and the plug-in's commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "LibFrame.h"
#include "Writes.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/WriteWindow.h"
#include "kivolib/Commands.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoStreamDescriptors.h"

namespace kv {

namespace {

// Wraps a byte vector as the ByteView that the kivo combo box, float, module and stream decoders
// take. The vector must stay alive while the view is used.
kivo::ByteView View(const std::vector<uint8_t>& b) { return kivo::ByteView(b.data(), b.size()); }

// Records KV_ERR_TIMEOUT with "what module:id" and returns false. Callers can then write `send ||
// TimedOut(...)` so the whole expression is the result. For example, an unconfirmed bool on module
// 3, id 12 reports "property 3:12 not confirmed".
bool TimedOut(const char* what, unsigned module, unsigned id) {
  FailQuietly(KV_ERR_TIMEOUT, "%s %u:%u not confirmed", what, module, id);
  return false;
}

}  // namespace

// Picks the cache getter for the setting, which fills the module and id. Both start at -1, so a
// getter that finds nothing leaves them negative for FoundProperty to see. The two global settings
// ignore the electrode. The Property() given to Answer is its fallback result.
Property LookUp(Setting setting, unsigned electrode) {
  return Answer(Property(), [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    const int e = static_cast<int>(electrode);
    CachedProperty stored;
    switch (setting) {
      case Setting::kAdcResolution: stored = cache.GetADC2PhysComboBox(e, &module, &id); break;
      case Setting::kLowCorner: stored = cache.GetHwLowCornerComboBox(e, &module, &id); break;
      case Setting::kStimResolution: stored = cache.GetStimResComboBox(e, &module, &id); break;
      case Setting::kStimModuleEnable: stored = cache.GetStimModuleEnable(e, &module, &id); break;
      case Setting::kGlobalStimEnable: stored = cache.GetGlobalStimEnable(&module, &id); break;
      // There is no default case: a value outside these six leaves `stored` empty and module and
      // id at -1.
      case Setting::kDigitalBitChange: stored = cache.GetDigitalCaptureBitChange(&module, &id); break;
    }
    return FoundProperty(stored, module, id);
  });
}

// The module and id are written by the cache. -1 is Answer's fallback when the cache is not
// reached.
int DigitalInputSignal(int* module, int* id) {
  return Answer(-1, [&](KivoCache& cache) { return cache.GetDigIOSignalProp(module, id); });
}

// Sends through a fresh KivoSendAndRecv and waits for confirmation. A false from SendBool is
// reported as a timeout naming the module and property.
bool ConfirmBool(unsigned module, unsigned id, bool value) {
  return Answer(false, [&](KivoCache&) {
    return KivoSendAndRecv().SendBool(module, id, value) || TimedOut("property", module, id);
  });
}

// The bytes are sent as they stand. The caller builds them, for example with
// KivoComboBox::WithSelection.
bool ConfirmComboBox(std::vector<uint8_t>* box, unsigned module, unsigned id) {
  return Answer(false, [&](KivoCache&) {
    return KivoSendAndRecv().SendComboBox(*box, module, id) || TimedOut("selection", module, id);
  });
}

bool ConfirmProperty(std::vector<uint8_t>* payload, unsigned module, unsigned id) {
  return Answer(false, [&](KivoCache&) {
    return KivoSendAndRecv().SendKivoProperty(*payload, module, id) || TimedOut("property", module, id);
  });
}

// Changes only a copy of the cached combo box, so the cache keeps its bytes until the instrument
// confirms. Missing bytes or a negative module or id mean the property was never found. That is
// reported as KV_ERR_NOT_FOUND, not as a timeout.
bool ConfirmSelection(const Property& box, uint16_t selection) {
  auto copy = kivo::KivoComboBox::WithSelection(View(box.bytes), selection);
  if (!copy || box.module < 0 || box.id < 0) {
    FailQuietly(KV_ERR_NOT_FOUND, "no selection property");
    return false;
  }
  return ConfirmComboBox(&*copy, static_cast<unsigned>(box.module), static_cast<unsigned>(box.id));
}

// Unconfirmed variant. It also refuses a copy shorter than KivoComboBox::kLength, and it fails
// without recording an error. A true result means only that the bytes were handed to
// kv::SendComboBox.
bool SendSelection(const Property& box, uint16_t selection) {
  const auto copy = kivo::KivoComboBox::WithSelection(View(box.bytes), selection);
  if (!copy || copy->size() < kivo::KivoComboBox::kLength || box.module < 0 || box.id < 0) return false;
  return Answer(false, [&](KivoCache&) {
    kv::SendComboBox(copy->data(), copy->size(), static_cast<unsigned>(box.module), static_cast<unsigned>(box.id));
    return true;
  });
}

// Defined where WriteWindow's header is included, so the unique_ptr member is built and destroyed
// with a complete type.
ConfirmedWrites::ConfirmedWrites() = default;
ConfirmedWrites::~ConfirmedWrites() = default;

namespace {

// A step of a command's window, in the library's frame; a failed window reports the write
// that failed.
template <typename Step>
bool InWindow(std::unique_ptr<WriteWindow>* window, const char* what, Step step) {
  // The window is created on the first step and kept for later steps, so writes share one window
  // until Finish. A step that fails with the window marked failed is reported as a timeout of the
  // write named by FailedModule and FailedProperty. A failure without that mark records nothing
  // here.
  return Answer(false, [&](KivoCache&) {
    if (!*window) *window = std::make_unique<WriteWindow>(nullptr, nullptr, KivoSendAndRecv::kDefaultTimeout, kWriteWindow);
    WriteWindow& w = **window;
    if (step(w)) return true;
    if (w.Failed()) TimedOut(what, w.FailedModule(), w.FailedProperty());
    return false;
  });
}

}  // namespace

// The bool may be confirmed only at a later step or at Finish. A false here can report an earlier
// write of the same window.
bool ConfirmedWrites::Bool(unsigned module, unsigned id, bool value) {
  return InWindow(&window_, "property", [&](WriteWindow& w) { return w.SendBool(module, id, value); });
}

// The selection is applied to a copy, as in ConfirmSelection. A property that was never found
// fails before any window is opened.
bool ConfirmedWrites::Selection(const Property& box, uint16_t selection) {
  const auto copy = kivo::KivoComboBox::WithSelection(View(box.bytes), selection);
  if (!copy || box.module < 0 || box.id < 0) {
    FailQuietly(KV_ERR_NOT_FOUND, "no selection property");
    return false;
  }
  return InWindow(&window_, "selection", [&](WriteWindow& w) {
    return w.SendComboBox(copy->data(), copy->size(), static_cast<unsigned>(box.module), static_cast<unsigned>(box.id));
  });
}

// No window means nothing was written, so there is nothing to wait for. Otherwise this waits for
// the window's outstanding confirmations.
bool ConfirmedWrites::Finish() {
  if (!window_) return true;
  return InWindow(&window_, "property", [](WriteWindow& w) { return w.Finish(); });
}

// The names are cleared before Answer, so every failure path leaves them empty. A max of 0 or less
// returns 0 without asking the cache.
int OfferedStreams(unsigned electrode, int max, std::vector<std::string>* names) {
  names->clear();
  return Answer(-1, [&](KivoCache& cache) {
    if (max <= 0) return 0;
    // Each row is 128 chars, matching the char[128] table the cache fills.
    std::vector<std::array<char, 128>> table(static_cast<size_t>(max));
    const int got = cache.GetStreamStrings(reinterpret_cast<char(*)[128]>(table.data()), max, static_cast<int>(electrode));
    if (got < 0) {
      FailQuietly(KV_ERR_NOT_FOUND, "electrode %u has no streams", electrode);
      return -1;
    }
    // Bounded by max as well as by got, so a count above the table size never indexes past it. The
    // last char is forced to NUL, which cuts an unterminated name at 127 chars. Streams whose
    // descriptor says NotOffered are dropped: 5 names with 2 not offered return 3.
    for (int i = 0; i < got && i < max; ++i) {
      table[i][127] = '\0';
      const CachedProperty stored = cache.GetOutputStreamDesc(static_cast<int>(electrode), table[i].data());
      if (!kivo::KivoOutputStreamDesc(stored.View()).NotOffered()) names->emplace_back(table[i].data());
    }
    return static_cast<int>(names->size());
  });
}

// `out` is reset first. An unknown stream is kNoStream. A known stream whose enable cannot be
// resolved, or that is not offered, is kNoEnable.
SignalResult LookUpSignal(unsigned electrode, const std::string& stream, SignalEnable* out) {
  *out = SignalEnable();
  return Answer(SignalResult::kNoStream, [&](KivoCache& cache) {
    const int e = static_cast<int>(electrode);
    const CachedProperty stored = cache.GetOutputStreamDesc(e, stream.c_str());
    const kivo::KivoOutputStreamDesc desc(stored);
    if (desc.Bytes().empty()) {
      FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %d", stream.c_str(), e);
      return SignalResult::kNoStream;
    }
    try {
      // A runtime_error from the enable lookup is folded into value -1, so it fails as kNoEnable
      // below.
      out->value = cache.GetSignalEnableProp(e, stream.c_str(), &out->module, &out->first, &out->count);
    } catch (const std::runtime_error&) {
      out->value = -1;
    }
    // Negative values are the cache's not-found marks. A stream the module does not offer is
    // refused even when an enable exists.
    if (out->value < 0 || out->first < 0 || out->module < 0 || desc.NotOffered()) {
      FailQuietly(KV_ERR_NOT_FOUND, "cannot find stream %s for electrode %d", stream.c_str(), e);
      return SignalResult::kNoEnable;
    }
    return SignalResult::kOk;
  });
}

// Writes the same value to properties first … first+count-1 of one module, stopping at the first
// failure. Earlier writes stay sent. A count of 0 or less writes nothing and returns true. The
// unconfirmed path counts any SendBool result of 0 or more as success.
bool WriteSignal(const SignalEnable& enable, bool on, bool confirmed) {
  for (int j = 0; j < enable.count; ++j) {
    const unsigned module = static_cast<unsigned>(enable.module);
    const unsigned id = static_cast<unsigned>(enable.first + j);
    if (confirmed) {
      if (!ConfirmBool(module, id, on)) return false;
    } else if (!Answer(false, [&](KivoCache&) { return SendBool(module, id, on) >= 0; })) {
      return false;
    }
  }
  return true;
}

// The batched form: each bool goes into the shared window, and confirmation may finish only at
// writes->Finish().
bool WriteSignal(const SignalEnable& enable, bool on, ConfirmedWrites* writes) {
  for (int j = 0; j < enable.count; ++j) {
    if (!writes->Bool(static_cast<unsigned>(enable.module), static_cast<unsigned>(enable.first + j), on)) return false;
  }
  return true;
}

// All electrodes are looked up before anything is sent, so a lookup failure returns the failing
// electrode's id with nothing written. Electrodes that share one enable must agree. With three
// electrodes on one enable asking {on, off, on}, the result is askedOn {0, 2} and askedOff {1},
// which are positions in `electrodes`. Nothing is sent.
SignalSetOutcome SetSignalEnables(const std::vector<unsigned>& electrodes, const std::string& stream,
                                  const std::vector<bool>& on) {
  // The enables to write, each once, in the order of the first electrode naming it.
  struct Enable {
    SignalEnable where;
    bool on = false;
    // The position in `electrodes` where this enable first appeared.
    size_t first = 0;  // the first electrode's position
    // Set when a later electrode on this enable asks for the other value.
    bool conflict = false;
  };
  std::vector<Enable> enables;
  // Keyed by module and first property, which identify one enable. The value is the enable's
  // position in `enables`.
  std::map<std::pair<int, int>, size_t> index;  // (module, first property) -> enables
  // Maps each position in `electrodes` to its entry in `enables`, for listing a conflict's
  // electrodes.
  std::vector<size_t> which(electrodes.size());   // each electrode's enable
  for (size_t i = 0; i < electrodes.size(); ++i) {
    SignalEnable e;
    const SignalResult r = LookUpSignal(electrodes[i], stream, &e);
    if (r != SignalResult::kOk) {
      SignalSetOutcome failed;
      failed.lookup = r;
      failed.id = electrodes[i];
      return failed;
    }
    // emplace keeps an existing entry, so `it->second` is the enable already recorded when `added`
    // is false.
    const auto [it, added] = index.emplace(std::make_pair(e.module, e.first), enables.size());
    which[i] = it->second;
    if (added) {
      enables.push_back({e, on[i], i, false});
    } else if (enables[it->second].on != on[i]) {
      enables[it->second].conflict = true;
    }
  }
  // Only the first conflicting enable is reported. The scan starts at its first electrode because
  // earlier electrodes map to earlier enables.
  for (size_t k = 0; k < enables.size(); ++k) {
    if (!enables[k].conflict) continue;
    SignalSetOutcome refused;
    refused.conflict = true;
    for (size_t i = enables[k].first; i < electrodes.size(); ++i)
      if (which[i] == k) (on[i] ? refused.askedOn : refused.askedOff).push_back(i);
    return refused;
  }
  SignalSetOutcome outcome;
  ConfirmedWrites writes;
  for (const Enable& e : enables) {
    if (!WriteSignal(e.where, e.on, &writes)) {
      outcome.writeFailed = true;
      // On a failed write, `written` is reported as 0.
      outcome.written = 0;
      return outcome;
    }
    // Counts properties, not enables. A negative count adds nothing.
    outcome.written += static_cast<size_t>(std::max(e.where.count, 0));
  }
  // Finish confirms the writes still pending in the window. `written` keeps its total even when
  // this fails.
  outcome.writeFailed = !writes.Finish();
  return outcome;
}

namespace {

// `at` holds positions into `electrodes`. At most 8 ids are shown, each plus `base`, followed by
// ", ..." when there are more. With 10 positions the text lists 8 ids, then ", ...]".
std::string NumberList(const std::vector<size_t>& at, const std::vector<unsigned>& electrodes, unsigned base) {
  constexpr size_t kShown = 8;
  std::string text = "[";
  for (size_t k = 0; k < at.size() && k < kShown; ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(static_cast<unsigned long long>(electrodes[at[k]]) + base);
  }
  if (at.size() > kShown) text += ", ...";
  return text + "]";
}

}  // namespace

std::string SignalConflictText(const SignalSetOutcome& outcome, const std::vector<unsigned>& electrodes,
                               const std::string& stream, unsigned base) {
  // Without a conflict, or with no electrode asking for on, only the generic sentence can be
  // given.
  if (!outcome.conflict || outcome.askedOn.empty()) return "electrodes that share one enable ask for different values";
  // The first electrode asking for on names the location. Ids from kFirstAnalogElectrode up are
  // the analog inputs. Below that, the front end is the id's integer quotient by
  // kChannelsPerFrontEnd, shifted by `base`.
  const unsigned id = electrodes[outcome.askedOn.front()];
  const std::string where = id >= kivo::kFirstAnalogElectrode
                                ? std::string("the analog inputs")
                                : "front end " + std::to_string(id / kivo::kChannelsPerFrontEnd + base);
  // A base of 0 shows raw ids, so the text says "electrode ids". Other bases say "electrodes".
  return where + (base == 0 ? ": electrode ids " : ": electrodes ") + NumberList(outcome.askedOn, electrodes, base) +
         " ask for " + stream + " on and " + NumberList(outcome.askedOff, electrodes, base) +
         " for off, but they share one enable: nothing sent";
}

// `out` is reset first. The module checks come before the type check, so a bad type on an
// unsupported module is reported as unsupported. A missing duration property still returns kOk,
// with fs.duration absent.
FastSettleResult FindFastSettle(unsigned electrode, const std::string& type, FastSettle* out) {
  *out = FastSettle();
  return Answer(FastSettleResult::kNoModule, [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = Copy(cache.GetModuleDesc(electrode));
    if (desc.empty()) {
      FailQuietly(KV_ERR_NOT_FOUND, "electrode %u has no module", electrode);
      return FastSettleResult::kNoModule;
    }
    out->label = kivo::KivoModuleDesc(View(desc)).label();
    // A module whose label contains any of these words refuses fast settle. The match is
    // case-sensitive.
    for (const char* kind : {"analog", "EMG", "link"}) {
      if (out->label.find(kind) != std::string::npos) {
        FailQuietly(KV_ERR_NOT_FOUND, "%s", FastSettleUnsupportedText(out->label).c_str());
        return FastSettleResult::kNotSupportedModule;
      }
    }
    // Only "stim" and "digin" are accepted. Any other type is KV_ERR_ARGUMENT.
    const bool stim = type == "stim";
    if (!stim && type != "digin") {
      FailQuietly(KV_ERR_ARGUMENT, "invalid fast settle type %s", type.c_str());
      return FastSettleResult::kBadType;
    }
    const int e = static_cast<int>(electrode);
    FastSettle& fs = *out;
    int module = -1;
    int id = -1;
    const CachedProperty selection = stim ? cache.GetFastSettleStimComboBox(e, &module, &id)
                                          : cache.GetFastSettleSourceComboBox(e, &module, &id);
    fs.selection = FoundProperty(selection, module, id);
    if (!fs.selection.present()) {
      FailQuietly(KV_ERR_NOT_FOUND, "electrode %u does not support fast settle", electrode);
      return FastSettleResult::kNoSelection;
    }
    // A combo box without a readable item count gives no choices. A second getter call then fills
    // one 128-char row per item.
    const unsigned count = kivo::KivoComboBox(View(fs.selection.bytes)).itemCount().value_or(0);
    if (count > 0) {
      std::vector<std::array<char, 128>> names(count);
      auto* rows = reinterpret_cast<char(*)[128]>(names.data());
      if (stim)
        cache.GetFastSettleStimComboBox(e, nullptr, nullptr, rows, count);
      else
        cache.GetFastSettleSourceComboBox(e, nullptr, nullptr, rows, count);
      for (auto& n : names) {
        // Forces termination, so a full row yields at most 127 chars.
        n[127] = '\0';
        fs.choices.emplace_back(n.data());
      }
    }
    // Reset so that a failed duration lookup cannot carry over the selection's module and id.
    module = -1;
    id = -1;
    const CachedProperty duration = stim ? cache.GetFastSettleStimDurFloat(e, &module, &id)
                                         : cache.GetFastSettleDurFloat(e, &module, &id);
    fs.duration = FoundProperty(duration, module, id);
    return FastSettleResult::kOk;
  });
}

std::string FastSettleUnsupportedText(const std::string& label) {
  char text[128];
  // The label is cut to 40 chars so the text fits the 128-char buffer.
  std::snprintf(text, sizeof text, "%.40s does not support fast settle", label.c_str());
  return text;
}

// Bounds come from the stored float descriptor. A bound it lacks counts as 0. A NaN d fails `m >
// d` but also fails `d <= M`, so it is reported as above the maximum. With min 0 and max 10, a d
// of 12 gives kAboveMaximum.
DurationCheck CheckFastSettleDuration(const FastSettle& fs, float d) {
  const kivo::KivoFloat stored(View(fs.duration.bytes));
  const float m = stored.minimum().value_or(0);
  const float M = stored.maximum().value_or(0);
  if (m > d) return DurationCheck::kBelowMinimum;
  if (!(d <= M)) return DurationCheck::kAboveMaximum;
  return DurationCheck::kOk;
}

// Does nothing when the duration property is absent. The confirmed path's result is not returned.
void WriteFastSettleDuration(const FastSettle& fs, float d, bool confirmed) {
  if (!fs.duration.present()) return;
  const unsigned module = static_cast<unsigned>(fs.duration.module);
  const unsigned id = static_cast<unsigned>(fs.duration.id);
  if (confirmed) {
    auto copy = kivo::KivoFloat::WithValue(View(fs.duration.bytes), d);
    if (copy) ConfirmProperty(&*copy, module, id);
    return;
  }
  // Unconfirmed path: a 20-byte copy of the descriptor, truncated or zero-padded to 20 bytes. The
  // value is stored little-endian at offset 4, then sent without waiting.
  uint8_t copy[20] = {};
  std::memcpy(copy, fs.duration.bytes.data(), fs.duration.bytes.size() < sizeof copy ? fs.duration.bytes.size() : sizeof copy);
  kivo::StoreLEFloat(copy + 4, d);
  Answer(0, [&](KivoCache&) { return SendKivoProperty(copy, sizeof copy, module, id); });
}

}  // namespace kv
