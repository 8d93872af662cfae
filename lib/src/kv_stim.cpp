// kivolib's stimulation functions over the connection: global enable, resolution, raw
// sequences and the calibration table. They never turn stimulation on or off by themselves.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace {

using kivo::ByteView;

// The most words one stimulation packet carries (its size byte counts n + 7 words).
constexpr uint32_t kMaxSeqWords = KivoClient::kMaxStimWords;
// Resolution selections run from 0 to this.
constexpr unsigned kMaxStimResolution = 4;
constexpr size_t kCalibWords = 640;

ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

// The electrode's calibration property (module, first id), false when it has none.
bool CalibAddress(KivoCache& cache, int electrode, int* module, int* id) {
  *module = -1;
  *id = -1;
  cache.GetStimCalibData(electrode, nullptr, module, id, 0);
  return *module >= 0 && *id >= 0;
}

}  // namespace

extern "C" {

int kv_stim_enable(void) {
  return kv::Guarded("kv_stim_enable", [](KivoCache& cache) {
    const std::vector<uint8_t> enable = kv::Copy(cache.GetGlobalStimEnable(nullptr, nullptr));
    const auto value = kivo::KivoBool(View(enable)).value();
    if (!value) {
      std::fputs("kv_stim_enable: failed to retrieve global stim enable property\n", stderr);
      return -1;
    }
    return static_cast<int>(*value);
  });
}

int kv_stim_enable_set(int enable) {
  return kv::Guarded("kv_stim_enable_set", [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    if (cache.GetGlobalStimEnable(&module, &id).empty() || module < 0 || id < 0) {
      std::fputs("kv_stim_enable_set: failed to retrieve global stim enable property\n", stderr);
      return -1;
    }
    kv::SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), enable != 0);
    return 0;
  });
}

int kv_stim_get_res(int electrode, int* level) {
  return kv::Guarded("kv_stim_get_res", [&](KivoCache& cache) {
    const std::vector<uint8_t> box = kv::Copy(cache.GetStimResComboBox(electrode, nullptr, nullptr));
    const auto selection = kivo::KivoComboBox(View(box)).selection();
    if (!selection) return -1;  // the electrode has no resolution selection
    if (level != nullptr) *level = *selection;
    return 0;
  });
}

int kv_stim_set_res(int electrode, unsigned level) {
  return kv::Guarded("kv_stim_set_res", [&](KivoCache& cache) {
    if (level > kMaxStimResolution) {
      std::fprintf(stderr, "level %d is outside of allowed range\n", static_cast<int>(level));
      return -1;
    }
    int module = -1;
    int id = -1;
    const std::vector<uint8_t> box = kv::Copy(cache.GetStimResComboBox(electrode, &module, &id));
    const auto changed = kivo::KivoComboBox::WithSelection(View(box), static_cast<uint16_t>(level));
    if (!changed || changed->size() < kivo::KivoComboBox::kLength || module < 0 || id < 0) return -1;
    kv::SendComboBox(changed->data(), changed->size(), static_cast<unsigned>(module), static_cast<unsigned>(id));
    return 0;
  });
}

int kv_stim_seq(const kv_stim_sequence* records, int n) {
  return kv::Guarded("kv_stim_seq", [&](KivoCache&) {
    if (n < 0 || (n > 0 && records == nullptr)) return -1;
    // A record claiming more words than it holds or a packet can carry sends nothing at all.
    for (int i = 0; i < n; ++i)
      if (records[i].count < 1 || records[i].count > kMaxSeqWords) return -1;
    return kv::SendStimSeq(records, static_cast<unsigned>(n));
  });
}

int kv_stim_string(const char* text) {
  return kv::Guarded("kv_stim_string", [&](KivoCache&) {
    if (text == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stim_string: no stimulation string");
      return -1;
    }
    switch (kv::Client().SendStimCmd(text)) {
      case KivoClient::kStimSent:
        return 0;
      case KivoClient::kStimNoAddress:
        kv::FailQuietly(KV_ERR_NOT_FOUND, "stim string included invalid electrode(s)");
        return 1;
      case KivoClient::kStimInvalid:
        kv::FailQuietly(KV_ERR_ARGUMENT, "invalid stim command");
        return 2;
      default:
        kv::FailQuietly(KV_ERR_INTERNAL, "stim commands overrun max buffer length");
        return -1;
    }
  });
}

kv_stim_calib_table* kv_stim_calib_get(int electrode) {
  if (kv::InitialisedCache() == nullptr || Network::OperNetwork::gKivoClient == nullptr) {
    std::printf("%s: kivolib not inititalized\n", "kv_stim_calib_get");
    std::fflush(stdout);
    return nullptr;
  }
  return kv::Guarded<kv_stim_calib_table*>(nullptr, nullptr, nullptr, [&](KivoCache& cache) {
    auto* record = static_cast<kv_stim_calib_table*>(std::calloc(1, sizeof(kv_stim_calib_table)));
    if (record == nullptr) return record;
    int module = -1;
    int id = -1;
    record->timestamp = cache.GetStimCalibData(electrode, record->table, &module, &id, kCalibWords);
    return record;
  });
}

int kv_stim_calib_set(int electrode, const kv_stim_calib_table* record) {
  return kv::Guarded("kv_stim_calib_set", [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    if (record == nullptr || !CalibAddress(cache, electrode, &module, &id)) return -1;
    kv::SendStimCalibData(record->timestamp, record->table, static_cast<unsigned>(module), static_cast<unsigned>(id));
    return 0;
  });
}

int kv_stim_calib_start(int electrode) {
  return kv::Guarded("kv_stim_calib_start", [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    if (!CalibAddress(cache, electrode, &module, &id)) return -1;
    kv::SendStimCalibCmd(1, static_cast<unsigned>(module), static_cast<unsigned>(id));
    return 0;
  });
}

int kv_stim_calib_free(kv_stim_calib_table* record) {
  return kv::Guarded("kv_stim_calib_free", [&](KivoCache&) {
    std::free(record);
    return 0;
  });
}

}  // extern "C"
