// kivolib's data functions: instrument time, electrodes and front ends, continuous windows,
// spike and stimulation waveforms, digital events, version and serial texts. Each is one
// cache query behind the library's frame.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LibFrame.h"
#include "kivolib.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoStreamDescriptors.h"

namespace {

using Row = char[128];
constexpr int kMaxStreamNames = 2 * static_cast<int>(ModuleData::kMaxStreams);
static_assert(sizeof(KivoSegmentDataPacketFixed) == kivo::KivoSegmentDataPacketFixed::kBytes,
              "the C segment record is the cache's 120-byte record");
static_assert(sizeof(KivoDigitalEventPacket) == kivo::KivoDigitalEventPacket::kBytes,
              "the C digital event record is the cache's 28-byte record");

// A caller's count: negative counts ask for nothing.
unsigned Count(int n) { return n > 0 ? static_cast<unsigned>(n) : 0u; }

using ContQuery = int (KivoCache::*)(unsigned*, float*, unsigned, const unsigned*, unsigned, unsigned);

int ContWindow(const char* name, ContQuery query, unsigned* time, float* data, int count,
               const unsigned* electrodes, int n, int startTime) {
  return kv::Guarded(name, [&](KivoCache& cache) {
    if (count < 0 || n < 0) return -1;
    if (n > 0 && (electrodes == nullptr || (count > 0 && data == nullptr))) return -1;
    unsigned ignored = 0;
    return (cache.*query)(time != nullptr ? time : &ignored, data, static_cast<unsigned>(count),
                          electrodes, static_cast<unsigned>(n), static_cast<unsigned>(startTime));
  });
}

// The batched window query that serves a stream name in physical units, or null for names
// only the per-electrode path reads.
ContQuery BatchedQuery(const std::string& name) {
  if (name == "raw") return &KivoCache::GetContDataRaw;
  if (name == "lfp") return &KivoCache::GetContDataLFP;
  if (name == "emg") return &KivoCache::GetContDataEMG;
  if (name == "hi-res") return &KivoCache::GetContDataFloat;
  if (name == "hifreq") return &KivoCache::GetContDataHiFreqFloat;
  if (name == "HW Status") return &KivoCache::GetContDataStatus;
  return nullptr;
}

kivo::KivoSegmentDataPacketFixed* Records(KivoSegmentDataPacketFixed* p) {
  return reinterpret_cast<kivo::KivoSegmentDataPacketFixed*>(p);
}

}  // namespace

extern "C" {

uint32_t kv_time(void) {
  return kv::Guarded<uint32_t>(nullptr, 0u, 0u, [](KivoCache& cache) { return cache.GetTAVUTime(); });
}

int kv_list_elec(unsigned* ids, int max, const char* pattern) {
  return kv::Guarded("kv_list_elec", [&](KivoCache& cache) {
    if (ids == nullptr) return 0;
    const char* p = pattern == nullptr || std::strcmp(pattern, "all") == 0 ? "" : pattern;
    return static_cast<int>(cache.GetElecList(ids, Count(max), p));
  });
}

int kv_get_fe(unsigned electrode) {
  return kv::Guarded("kv_get_fe", [&](KivoCache& cache) {
    const int module = cache.GetHWModule(electrode);
    return module < 0 ? -1 : module >> 1;
  });
}

int kv_get_fe_streams(char* names, int max, int electrode) {
  return kv::Guarded("kv_get_fe_streams", [&](KivoCache& cache) {
    if (max <= 0) return 0;
    if (names == nullptr) return -1;
    // A front end's two modules name at most this many streams: the scratch table needs no
    // more rows, whatever `max` says.
    const int rows = max < kMaxStreamNames ? max : kMaxStreamNames;
    std::vector<std::array<char, 128>> table(static_cast<size_t>(rows));
    const int got = cache.GetStreamStrings(reinterpret_cast<Row*>(table.data()), rows, electrode);
    if (got < 0) return -1;
    int copied = 0;
    for (int i = 0; i < got && i < rows; ++i) {
      table[i][127] = '\0';
      const CachedProperty stored = cache.GetOutputStreamDesc(electrode, table[i].data());
      if (kivo::KivoOutputStreamDesc(stored.View()).NotOffered()) continue;
      std::snprintf(names + 128 * copied, 128, "%s", table[i].data());
      ++copied;
    }
    return copied;
  });
}

int kv_cont_raw(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_raw", &KivoCache::GetContDataRaw, time, data, count, electrodes, n, startTime);
}
int kv_cont_hires(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_hires", &KivoCache::GetContDataFloat, time, data, count, electrodes, n, startTime);
}
int kv_cont_hifreq(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_hifreq", &KivoCache::GetContDataHiFreqFloat, time, data, count, electrodes, n,
                    startTime);
}
int kv_cont_lfp(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_lfp", &KivoCache::GetContDataLFP, time, data, count, electrodes, n, startTime);
}
int kv_cont_emg(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_emg", &KivoCache::GetContDataEMG, time, data, count, electrodes, n, startTime);
}
int kv_cont_status(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime) {
  return ContWindow("kv_cont_status", &KivoCache::GetContDataStatus, time, data, count, electrodes, n, startTime);
}

int kv_stream_period(unsigned electrode, const char* stream) {
  return kv::Guarded("kv_stream_period", [&](KivoCache& cache) {
    if (stream == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_stream_period: no stream name");
      return -1;
    }
    const CachedProperty stored = cache.GetOutputStreamDesc(static_cast<int>(electrode), stream);
    const kivo::KivoOutputStreamDesc desc(stored);
    const unsigned period = desc.samplePeriod().value_or(0);
    if (desc.Bytes().empty() || desc.NotOffered() || period == 0) {
      kv::FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream, electrode);
      return -1;
    }
    return static_cast<int>(period);
  });
}

int kv_cont_stream(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime,
                   const char* stream, int adc) {
  return kv::Guarded("kv_cont_stream", [&](KivoCache& cache) {
    if (count < 0 || n < 0 || stream == nullptr || (n > 0 && (electrodes == nullptr || (count > 0 && data == nullptr)))) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_cont_stream: invalid arguments");
      return -1;
    }
    unsigned ignored = 0;
    unsigned* t = time != nullptr ? time : &ignored;
    const std::string name(stream);
    for (int i = 0; i < n; ++i) {
      const CachedProperty stored = cache.GetOutputStreamDesc(static_cast<int>(electrodes[i]), stream);
      const kivo::KivoOutputStreamDesc desc(stored);
      if (desc.Bytes().empty() || desc.NotOffered()) {
        kv::FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream, electrodes[i]);
        return -1;
      }
    }
    // Status counts are always multiplied by their factor; the batched reads take every row
    // at the same instrument times.
    const ContQuery batched = BatchedQuery(name);
    if (batched != nullptr && (adc == 0 || name == "HW Status")) {
      const int got = (cache.*batched)(t, data, static_cast<unsigned>(count), electrodes, static_cast<unsigned>(n),
                                       static_cast<unsigned>(startTime));
      if (got < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "kv_cont_stream: electrode or stream unknown");
      return got;
    }
    int last = 0;
    for (int i = 0; i < n; ++i) {
      int module = -1;
      int s = -1;
      cache.GetOutputStreamDesc(static_cast<int>(electrodes[i]), stream, &module, &s);
      last = cache.GetContData(t, data + static_cast<size_t>(i) * static_cast<size_t>(count),
                               static_cast<unsigned>(count), electrodes[i], static_cast<unsigned>(module), s,
                               static_cast<unsigned>(startTime), adc == 0);
      if (last < 0) {
        kv::FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream, electrodes[i]);
        return -1;
      }
    }
    return last;
  });
}

int kv_spk_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode) {
  (void)numbers;  // accepted and not used
  return kv::Guarded("kv_spk_data", [&](KivoCache& cache) {
    if (segments == nullptr) return max > 0 ? -1 : 0;
    return cache.GetSpikeData(Records(segments), nullptr, Count(max), static_cast<unsigned>(electrode));
  });
}

int kv_stim_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode) {
  return kv::Guarded("kv_stim_data", [&](KivoCache& cache) {
    if (segments == nullptr) return max > 0 ? -1 : 0;
    return cache.GetStimData(Records(segments), numbers, Count(max), static_cast<unsigned>(electrode));
  });
}

int kv_digin(KivoDigitalEventPacket* events, int* numbers, int max) {
  (void)numbers;  // accepted and not used
  return kv::Guarded("kv_digin", [&](KivoCache& cache) {
    if (events == nullptr) return max > 0 ? -1 : 0;
    return cache.GetDigitalInput(reinterpret_cast<kivo::KivoDigitalEventPacket*>(events), nullptr, Count(max));
  });
}

int kv_tavuexec_version(char* buffer, int size) {
  return kv::Guarded("kv_tavuexec_version", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetTAVUModuleDesc());
    if (desc.empty()) {
      std::fputs("failed to find module descriptor\n", stderr);
      return -1;
    }
    const kivo::KivoModuleDesc module(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, module.version().c_str());
    return 0;
  });
}

int kv_tavu_serial(char* buffer, int size) {
  return kv::Guarded("kv_tavu_serial", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetProcDesc());
    if (desc.empty()) {
      std::fputs("failed to find proccessor descriptor.\n", stdout);
      return -1;
    }
    const kivo::KivoProcessorDesc processor(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, processor.serialNumber().c_str());
    return 0;
  });
}

int kv_fe_version(char* buffer, int size, unsigned electrode) {
  return kv::Guarded("kv_fe_version", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetModuleDesc(electrode));
    if (desc.empty()) {
      std::fprintf(stderr, "unable to locate module descriptor for elec %d\n", static_cast<int>(electrode));
      return -1;
    }
    const kivo::KivoModuleDesc module(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, module.frontEndVersion().c_str());
    return 0;
  });
}

}  // extern "C"
