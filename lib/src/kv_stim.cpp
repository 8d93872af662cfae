// kivolib's stimulation functions over the connection: global enable, resolution, raw
// sequences and the calibration table. They never turn stimulation on or off by themselves.
#include <cmath>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib.h"
#include "kivolib/Commands.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace {

using kivo::ByteView;

// The most words one stimulation packet carries (its size byte counts n + 7 words).
constexpr uint32_t kMaxSeqWords = KivoClient::kMaxStimWords;
// Resolution selections run from 0 to this.
constexpr unsigned kMaxStimResolution = 4;
// The most calibration words copied into a record's table. A longer table is cut, and a shorter
// one leaves the rest of the calloc'd table zero.
constexpr size_t kCalibWords = 640;

// The view points into the vector's storage, so it is valid only while that vector lives.
ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

// The results of kv_stim_train and kv_stim_trains_by_id.
int StimTrainResult(kv::StimResult r) {
  // Maps outcomes to codes: sent gives 0, no address gives 1, invalid text, an unknown key or
  // nothing to send gives 2, an unconfirmed enable gives 3, and anything else gives -1.
  switch (r) {
    case kv::StimResult::kSent: return 0;
    case kv::StimResult::kNoAddress: return 1;
    case kv::StimResult::kInvalid:
    case kv::StimResult::kUnknownKey:
    case kv::StimResult::kNothing: return 2;
    case kv::StimResult::kEnableNotConfirmed: return 3;
    default: return -1;
  }
}

// The stimulation text of trains given by id: the parser's keys, electrodes counted from 1,
// every number written so that it reads back exactly. Empty text and the reason when an
// argument cannot make one.
std::string TrainsText(const unsigned* ids, const kv_stim_train_params* trains, int n, std::string* text) {
  constexpr int kMaxTrains = 512;
  // On every refusal *text is left untouched. Only the returned reason, which is non-empty,
  // signals the failure.
  if (ids == nullptr || trains == nullptr || n < 1 || n > kMaxTrains) return "no trains (n from 1 to 512)";
  struct Key {
    const char* name;
    double kv_stim_train_params::*field;
  };
  // The order of this table fixes the order of the keys in the text, after Elect and before PL.
  static const Key kKeys[] = {
      {"Freq", &kv_stim_train_params::frequency_hz},         {"TL", &kv_stim_train_params::train_length_ms},
      {"CathDur", &kv_stim_train_params::cathodic_duration_ms}, {"AnodDur", &kv_stim_train_params::anodic_duration_ms},
      {"CathAmp", &kv_stim_train_params::cathodic_amplitude}, {"AnodAmp", &kv_stim_train_params::anodic_amplitude},
      {"TD", &kv_stim_train_params::train_delay_ms},          {"FS", &kv_stim_train_params::fast_settle_ms},
  };
  char number[40];
  std::string out = "Elect=";
  for (int k = 0; k < n; ++k) {
    // All ids are checked before any numbers are written. Ids are counted from 0 but written from
    // 1, so ids {0,5} give "Elect=1,6".
    if (ids[k] > 511) return "id " + std::to_string(ids[k]) + " is above 511";
    out += (k > 0 ? "," : "") + std::to_string(ids[k] + 1u);
  }
  for (const Key& key : kKeys) {
    out += ";";
    out += key.name;
    out += "=";
    for (int k = 0; k < n; ++k) {
      const double v = trains[k].*key.field;
      // The train in the reason is counted from 0, unlike the electrodes in the text.
      if (!std::isfinite(v)) return std::string(key.name) + " of train " + std::to_string(k) + " is not finite";
      // %.17g gives enough significant digits for any double to read back to the same value, and
      // 40 characters hold its longest form.
      std::snprintf(number, sizeof number, "%.17g", v);
      out += (k > 0 ? "," : "") + std::string(number);
    }
  }
  out += ";PL=";
  // Any non-zero polarity is written as 1. For two trains with polarities 3 and 0 the text ends
  // ";PL=1,0".
  for (int k = 0; k < n; ++k) out += (k > 0 ? "," : "") + std::string(trains[k].polarity != 0 ? "1" : "0");
  *text = std::move(out);
  // An empty reason is the success signal that kv_stim_trains_by_id tests.
  return {};
}

}  // namespace

extern "C" {

// Returns the cached global enable as 0 or 1, or -1 when the property cannot be decoded as a
// boolean.
int kv_stim_enable(void) {
  return kv::Guarded("kv_stim_enable", [](KivoCache&) {
    const kv::Property enable = kv::LookUp(kv::Setting::kGlobalStimEnable);
    const auto value = kivo::KivoBool(View(enable.bytes)).value();
    if (!value) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_stim_enable: failed to retrieve global stim enable property\n");
      return -1;
    }
    kv::ClearError();
    return static_cast<int>(*value);
  });
}

// Sends the write without waiting for the instrument to confirm it, and records the value written.
int kv_stim_enable_set(int enable) {
  return kv::Guarded("kv_stim_enable_set", [&](KivoCache&) {
    int module = 0, id = 0;
    if (!kv::GlobalStimEnableLocation(&module, &id)) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_stim_enable_set: failed to retrieve global stim enable property\n");
      return -1;
    }
    kv::SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), enable != 0);
    kv::NoteStimEnableWritten(enable != 0);
    kv::ClearError();
    return 0;
  });
}

// The location is looked up only to refuse early when the property is absent. The switch itself,
// and any error on failure, come from SwitchStimulationOn or SwitchStimulationOff.
int kv_stim_enable_set_confirmed(int enable) {
  return kv::Guarded("kv_stim_enable_set_confirmed", [&](KivoCache&) {
    int module = 0, id = 0;
    if (!kv::GlobalStimEnableLocation(&module, &id)) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "kv_stim_enable_set_confirmed: no global stimulation enable property");
      return -1;
    }
    const bool done = enable != 0 ? kv::SwitchStimulationOn() : kv::SwitchStimulationOff();
    if (!done) return -1;
    kv::ClearError();
    return 0;
  });
}

// A null level still runs the lookup, so the call then only reports whether the electrode has a
// resolution selection.
int kv_stim_get_res(int electrode, int* level) {
  return kv::Guarded("kv_stim_get_res", [&](KivoCache&) {
    const kv::Property box = kv::LookUp(kv::Setting::kStimResolution, static_cast<unsigned>(electrode));
    const auto selection = kivo::KivoComboBox(View(box.bytes)).selection();
    if (!selection) {  // the electrode has no resolution selection
      kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %d has no stimulation resolution", electrode);
      return -1;
    }
    if (level != nullptr) *level = *selection;
    return 0;
  });
}

int kv_stim_set_res(int electrode, unsigned level) {
  return kv::Guarded("kv_stim_set_res", [&](KivoCache&) {
    // The range 0 to 4 is checked before the lookup, so an out-of-range level fails even for an
    // electrode without a selection.
    if (level > kMaxStimResolution) {
      kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "level %d is outside of allowed range\n", static_cast<int>(level));
      return -1;
    }
    const kv::Property box = kv::LookUp(kv::Setting::kStimResolution, static_cast<unsigned>(electrode));
    if (!kv::SendSelection(box, static_cast<uint16_t>(level))) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %d has no stimulation resolution", electrode);
      return -1;
    }
    kv::ClearError();
    return 0;
  });
}

int kv_stim_seq(const kv_stim_sequence* records, int n) {
  return kv::Guarded("kv_stim_seq", [&](KivoCache&) {
    // n of 0 with null records passes and reaches SendStimSeq with a count of 0.
    if (n < 0 || (n > 0 && records == nullptr)) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_seq: no records");
      return -1;
    }
    // A record claiming more words than it holds or a packet can carry sends nothing at all.
    for (int i = 0; i < n; ++i) {
      // Every record is checked before anything is sent, so one bad count sends no record at all.
      if (records[i].count < 1 || records[i].count > kMaxSeqWords) {
        kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_seq: record %d has %u words", i, records[i].count);
        return -1;
      }
    }
    const int sent = kv::SendStimSeq(records, static_cast<unsigned>(n));
    if (sent == 1) kv::FailQuietly(KV_ERR_NOT_FOUND, "kv_stim_seq: an electrode has no stimulation address");
    if (sent < 0) kv::FailQuietly(KV_ERR_INTERNAL, "kv_stim_seq: the sequences were not sent");
    // SendStimSeq's value is returned as it is: 1 means an electrode had no address, and a
    // negative value means nothing was sent.
    return sent;
  });
}

int kv_stim_string(const char* text) {
  return kv::Guarded("kv_stim_string", [&](KivoCache&) {
    if (text == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_string: no stimulation string");
      return -1;
    }
    // Unlike kv_stim_train, an unconfirmed enable is not given code 3 here; it falls to the
    // default and gives -1.
    switch (kv::SendStimText(text)) {
      case kv::StimResult::kSent: return 0;
      case kv::StimResult::kNoAddress: return 1;
      case kv::StimResult::kInvalid:
      case kv::StimResult::kUnknownKey:
      case kv::StimResult::kNothing: return 2;
      default: return -1;
    }
  });
}

int kv_stim_train(const char* text) {
  return kv::Guarded("kv_stim_train", [&](KivoCache&) {
    if (text == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_train: no stimulation string");
      return -1;
    }
    return StimTrainResult(kv::SendStimString(text));
  });
}

// An argument error gives 2, the code for invalid text, rather than -1. A non-zero arm sends the
// text as kv_stim_train does, and zero sends it as kv_stim_string does; both paths are mapped
// through StimTrainResult.
int kv_stim_trains_by_id(const unsigned* ids, const kv_stim_train_params* trains, int n, int arm) {
  return kv::Guarded("kv_stim_trains_by_id", [&](KivoCache&) {
    std::string text;
    const std::string why = TrainsText(ids, trains, n, &text);
    if (!why.empty()) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_trains_by_id: %s", why.c_str());
      return 2;
    }
    return StimTrainResult(arm != 0 ? kv::SendStimString(text) : kv::SendStimText(text));
  });
}

kv_stim_calib_table* kv_stim_calib_get(int electrode) {
  // The caller owns a non-null result and releases it with kv_stim_calib_free. Every failure
  // returns null.
  if (kv::InitialisedCache() == nullptr) {
    kv::Fail(KV_ERR_NOT_OPEN, kivo::LogStream::Out, "%s: kivolib not inititalized\n", "kv_stim_calib_get");
    return nullptr;
  }
  return kv::Guarded<kv_stim_calib_table*>(nullptr, nullptr, nullptr, [&](KivoCache&) -> kv_stim_calib_table* {
    // Owned here until it is handed out: whatever ends the read early frees it.
    std::unique_ptr<kv_stim_calib_table, void (*)(void*)> record(
        static_cast<kv_stim_calib_table*>(std::calloc(1, sizeof(kv_stim_calib_table))), &std::free);
    if (record == nullptr) {
      kv::FailQuietly(KV_ERR_INTERNAL, "kv_stim_calib_get: out of memory");
      return nullptr;
    }
    // An electrode without calibration gets time stamp 0 and a zero table.
    const kv::StimCalibration c = kv::ReadStimCalibration(static_cast<unsigned>(electrode));
    record->timestamp = c.timestamp;
    for (size_t k = 0; k < kCalibWords && k < c.table.size(); ++k) record->table[k] = c.table[k];
    kv::ClearError();
    return record.release();
  });
}

int kv_stim_calib_set(int electrode, const kv_stim_calib_table* record) {
  return kv::Guarded("kv_stim_calib_set", [&](KivoCache&) {
    if (record == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_calib_set: no record");
      return -1;
    }
    return kv::WriteStimCalibration(static_cast<unsigned>(electrode), record->timestamp, record->table) ? 0 : -1;
  });
}

int kv_stim_calib_start(int electrode) {
  return kv::Guarded("kv_stim_calib_start", [&](KivoCache&) {
    return kv::StartStimCalibration(static_cast<unsigned>(electrode)) ? 0 : -1;
  });
}

// The result comes from the guard, while the record is freed whatever that result is. A null
// record is allowed, since free ignores it.
int kv_stim_calib_free(kv_stim_calib_table* record) {
  // Released in every case: a record outlives the connection it was read on, and nothing
  // else can release it (after kv_close the result is still the notice's -1).
  const int result = kv::Guarded("kv_stim_calib_free", [&](KivoCache&) { return 0; });
  std::free(record);
  return result;
}

}  // extern "C"
