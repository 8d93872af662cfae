// kivolib's data functions: instrument time, electrodes and front ends, continuous windows,
// spike and stimulation waveforms, digital events, version and serial texts. Each is one
// cache query behind the library's frame.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "LibFrame.h"
#include "kivolib.h"
#include "kivolib/Commands.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoStreamDescriptors.h"

namespace {

using Row = char[128];
constexpr int kMaxStreamNames = 2 * static_cast<int>(ModuleData::kMaxStreams);
// Records() and kv_digin cast the caller's C arrays to the cache's record types; these checks stop
// the build if the sizes ever differ, so one element in one array is always one element in the
// other.
static_assert(sizeof(KivoSegmentDataPacketFixed) == kivo::KivoSegmentDataPacketFixed::kBytes,
              "the C segment record is the cache's 120-byte record");
static_assert(sizeof(KivoDigitalEventPacket) == kivo::KivoDigitalEventPacket::kBytes,
              "the C digital event record is the cache's 28-byte record");

// A caller's count: negative counts ask for nothing.
unsigned Count(int n) { return n > 0 ? static_cast<unsigned>(n) : 0u; }

using ContQuery = int (KivoCache::*)(unsigned*, float*, unsigned, const unsigned*, unsigned, unsigned);

// Shared body of the six kv_cont_* windows: after the freshness check and argument checks it calls
// the given KivoCache member through its pointer and passes its count straight back.
int ContWindow(const char* name, ContQuery query, unsigned* time, float* data, int count,
               const unsigned* electrodes, int n, int startTime) {
  return kv::Guarded(name, [&](KivoCache& cache) {
    if (!kv::Fresh(name)) return -1;
    // Electrodes are needed only when n > 0, and data only when both n and count are positive; n
    // of 0 with null pointers passes and asks the cache for no rows.
    if (count < 0 || n < 0 || (n > 0 && (electrodes == nullptr || (count > 0 && data == nullptr)))) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "%s: invalid window arguments", name);
      return -1;
    }
    // A null time still gives the query a writable target; the value written there is dropped.
    unsigned ignored = 0;
    const int got = (cache.*query)(time != nullptr ? time : &ignored, data, static_cast<unsigned>(count),
                                   electrodes, static_cast<unsigned>(n), static_cast<unsigned>(startTime));
    // The query's negative value itself is returned, not a fixed -1, after the not-found code is
    // set.
    if (got < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "%s: an electrode or its stream is unknown", name);
    return got;
  });
}

// The answer for a null record array: nothing asked for, or an argument error.
int NoRecords(int max) {
  // A null array with max 0 or below is a valid empty request and answers 0 with no error.
  if (max <= 0) return 0;
  kv::FailQuietly(KV_ERR_ARGUMENT, "no record array");
  return -1;
}

// A query's count; a negative one names an electrode the cache does not know.
int Found(int got, int electrode) {
  // Counts of zero or more pass through unchanged.
  if (got < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %d not found", electrode);
  return got;
}

// The cast relies on the size checks above matching the two record layouts.
kivo::KivoSegmentDataPacketFixed* Records(KivoSegmentDataPacketFixed* p) {
  return reinterpret_cast<kivo::KivoSegmentDataPacketFixed*>(p);
}

// kv_cont_stream and kv_cont_stream_double: the window read 'cont' makes, every row at the
// same instrument times, into float or double windows.
template <typename O>
int ContStream(const char* name, unsigned* time, O* data, int count, const unsigned* electrodes, int n,
               int startTime, const char* stream, int adc) {
  // The cache argument goes unused: kv::ReadContWindowsOf does the read, with `adc == 0` as its
  // flag and no output array when count is 0.
  return kv::Guarded(name, [&](KivoCache&) {
    if (!kv::Fresh(name)) return -1;
    // Unlike ContWindow, a stream name is required even when no electrodes are asked for.
    if (count < 0 || n < 0 || stream == nullptr || (n > 0 && (electrodes == nullptr || (count > 0 && data == nullptr)))) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "%s: invalid arguments", name);
      return -1;
    }
    // With n of 0 the range is empty, so a null electrodes pointer is never read.
    const std::vector<unsigned> ids(electrodes, electrodes + n);
    // Rows sit `count` apart in data; with count 100 and row 1 delivering 60 samples, the fill
    // below writes NaN over data[160] to data[199].
    kv::ContWindows w;
    if (kv::ReadContWindowsOf(ids, stream, static_cast<size_t>(count), static_cast<unsigned>(startTime), adc == 0, &w,
                              count > 0 ? data : nullptr) != kv::ContResult::kOk)
      return -1;
    // A row whose electrode delivered fewer samples than the window (a wanted start time its
    // front end has not reached) reads NaN past them, as in the plug-in: never what the
    // caller's array held before.
    for (size_t i = 0; i < w.delivered.size(); ++i)
      std::fill(data + i * static_cast<size_t>(count) + w.delivered[i], data + (i + 1) * static_cast<size_t>(count),
                std::numeric_limits<O>::quiet_NaN());
    // With no electrodes the caller's time is left untouched.
    if (time != nullptr && n > 0) *time = w.time;
    return w.last;
  });
}

}  // namespace

extern "C" {

// Gives 0 when the cache is not fresh, so a 0 result cannot be told apart from an instrument time
// of 0.
uint32_t kv_time(void) {
  return kv::Guarded<uint32_t>(nullptr, 0u, 0u,
                               [](KivoCache& cache) { return kv::Fresh(nullptr) ? cache.GetTAVUTime() : 0u; });
}

// A null ids array answers 0 whatever max is; a null pattern and "all" both become the empty
// pattern, and a negative max asks for no ids.
int kv_list_elec(unsigned* ids, int max, const char* pattern) {
  return kv::Guarded("kv_list_elec", [&](KivoCache& cache) {
    if (ids == nullptr) return 0;
    const char* p = pattern == nullptr || std::strcmp(pattern, "all") == 0 ? "" : pattern;
    return static_cast<int>(cache.GetElecList(ids, Count(max), p));
  });
}

// Two modules share a front end, so the module number halved is the front end: modules 6 and 7
// both give 3.
int kv_get_fe(unsigned electrode) {
  return kv::Guarded("kv_get_fe", [&](KivoCache& cache) {
    const int module = cache.GetHWModule(electrode);
    if (module < 0) kv::FailQuietly(KV_ERR_NOT_FOUND, "electrode %u has no front end", electrode);
    return module < 0 ? -1 : module >> 1;
  });
}

// A max of 0 or below answers 0 before the buffer is checked, so a null buffer is then accepted.
int kv_get_fe_streams(char* names, int max, int electrode) {
  return kv::Guarded("kv_get_fe_streams", [&](KivoCache&) {
    if (max <= 0) return 0;
    if (names == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_get_fe_streams: no buffer");
      return -1;
    }
    // A front end's two modules name at most this many streams: the scratch table needs no
    // more rows, whatever `max` says.
    std::vector<std::string> offered;
    // A max above the table's cap is lowered to it.
    if (kv::OfferedStreams(static_cast<unsigned>(electrode), max < kMaxStreamNames ? max : kMaxStreamNames, &offered) < 0)
      return -1;
    // Rows are 128 bytes each; a longer name is cut to 127 characters and always ends in a
    // terminator.
    for (size_t i = 0; i < offered.size(); ++i) std::snprintf(names + 128 * i, 128, "%s", offered[i].c_str());
    return static_cast<int>(offered.size());
  });
}

// The six windows differ only in the KivoCache member they query.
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

// Succeeds only with a stored descriptor that is offered and has a nonzero sample period, so every
// success is a positive period.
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

// adc travels only as `adc == 0`, so any nonzero adc sets the flag false.
int kv_cont_stream(unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime,
                   const char* stream, int adc) {
  return ContStream("kv_cont_stream", time, data, count, electrodes, n, startTime, stream, adc);
}

int kv_cont_stream_double(unsigned* time, double* data, int count, const unsigned* electrodes, int n,
                          int startTime, const char* stream, int adc) {
  return ContStream("kv_cont_stream_double", time, data, count, electrodes, n, startTime, stream, adc);
}

// The cache is given no numbers array even when the caller passes one, unlike kv_stim_data below.
int kv_spk_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode) {
  (void)numbers;  // accepted and not used
  return kv::Guarded("kv_spk_data", [&](KivoCache& cache) {
    if (!kv::Fresh("kv_spk_data")) return -1;
    if (segments == nullptr) return NoRecords(max);
    return Found(cache.GetSpikeData(Records(segments), nullptr, Count(max), static_cast<unsigned>(electrode)), electrode);
  });
}

// Here numbers goes through to the cache; a negative electrode becomes a large unsigned id and
// ends in the not-found answer if the cache refuses it.
int kv_stim_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode) {
  return kv::Guarded("kv_stim_data", [&](KivoCache& cache) {
    if (!kv::Fresh("kv_stim_data")) return -1;
    if (segments == nullptr) return NoRecords(max);
    return Found(cache.GetStimData(Records(segments), numbers, Count(max), static_cast<unsigned>(electrode)), electrode);
  });
}

// No electrode is involved, so a negative count from the cache comes back without the not-found
// report Found would add.
int kv_digin(KivoDigitalEventPacket* events, int* numbers, int max) {
  (void)numbers;  // accepted and not used
  return kv::Guarded("kv_digin", [&](KivoCache& cache) {
    if (!kv::Fresh("kv_digin")) return -1;
    if (events == nullptr) return NoRecords(max);
    return cache.GetDigitalInput(reinterpret_cast<kivo::KivoDigitalEventPacket*>(events), nullptr, Count(max));
  });
}

// The descriptor is copied out first and parsed from the copy; its version text goes to buffer
// through PutText with the caller's size.
int kv_tavuexec_version(char* buffer, int size) {
  return kv::Guarded("kv_tavuexec_version", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetTAVUModuleDesc());
    if (desc.empty()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "failed to find module descriptor\n");
      return -1;
    }
    const kivo::KivoModuleDesc module(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, module.version().c_str());
    return 0;
  });
}

// Unlike the two version functions, this failure is written to the Out stream rather than Err.
int kv_tavu_serial(char* buffer, int size) {
  return kv::Guarded("kv_tavu_serial", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetProcDesc());
    if (desc.empty()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Out, "failed to find proccessor descriptor.\n");
      return -1;
    }
    const kivo::KivoProcessorDesc processor(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, processor.serialNumber().c_str());
    return 0;
  });
}

// The module descriptor is picked by electrode, and the electrode is printed as a signed number in
// the failure text.
int kv_fe_version(char* buffer, int size, unsigned electrode) {
  return kv::Guarded("kv_fe_version", [&](KivoCache& cache) {
    const std::vector<uint8_t> desc = kv::Copy(cache.GetModuleDesc(electrode));
    if (desc.empty()) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "unable to locate module descriptor for elec %d\n", static_cast<int>(electrode));
      return -1;
    }
    const kivo::KivoModuleDesc module(kivo::ByteView(desc.data(), desc.size()));
    kv::PutText(buffer, size, module.frontEndVersion().c_str());
    return 0;
  });
}

}  // extern "C"
