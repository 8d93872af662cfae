// The command layer's data reads: electrodes, time, directory and continuous windows by
// stream name.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "LibFrame.h"
#include "kivolib/Commands.h"
#include "protocol/KivoStreamDescriptors.h"

namespace kv {

// False is Answer's fallback, as it is for a missing electrode.
bool HaveElectrode(unsigned electrode) {
  return Answer(false, [&](KivoCache& cache) { return cache.HaveElectrode(electrode); });
}

int HardwareModule(unsigned electrode) {
  return Answer(-1, [&](KivoCache& cache) { return cache.GetHWModule(electrode); });
}

// 0 is Answer's fallback when the cache is not reached.
uint32_t InstrumentTime() {
  return Answer(0u, [](KivoCache& cache) { return cache.GetTAVUTime(); });
}

// A null pattern is passed as an empty string. A max of 0 returns an empty list without asking the
// cache. The list is trimmed to the cache's count, capped at max.
std::vector<unsigned> ElectrodeList(const char* pattern, unsigned max) {
  return Answer(std::vector<unsigned>(), [&](KivoCache& cache) {
    std::vector<unsigned> ids(max);
    const unsigned n = max == 0 ? 0 : cache.GetElecList(ids.data(), max, pattern != nullptr ? pattern : "");
    ids.resize(std::min(n, max));
    return ids;
  });
}

// Same shape as ElectrodeList: capped at max, and empty for 0.
std::vector<unsigned> KnownOperators(unsigned max) {
  return Answer(std::vector<unsigned>(), [&](KivoCache& cache) {
    std::vector<unsigned> ids(max);
    const unsigned n = max == 0 ? 0 : cache.GetOperators(ids.data(), max);
    ids.resize(std::min(n, max));
    return ids;
  });
}

// A session held by SessionHold on this thread takes precedence over the current session. No
// session means false.
bool TcpLink() {
  if (const kivo::Session* held = kv::SessionHold::Held()) return held->Network() == kTCPNetwork;
  const std::shared_ptr<kivo::Session> current = kivo::CurrentSession();
  return current != nullptr && current->Network() == kTCPNetwork;
}

namespace {

// Reads the windows once the sample count is known: every electrode's own stream (module and
// number) first, then one batched read (into w.data, or `into` when given).
template <typename O = float>
ContResult ReadWindows(KivoCache& cache, const std::vector<unsigned>& electrodes, const std::string& stream,
                       unsigned wanted, bool scale, ContWindows& w, O* into = nullptr) {
  // Every electrode's stream is resolved before any data is read. A failure records failedIndex
  // and is kNoStream for the first electrode, kNoStreamForElectrode for a later one.
  const size_t n = electrodes.size();
  std::vector<KivoCache::ContSource> sources(n);
  for (size_t i = 0; i < n; ++i) {
    int module = -1;
    int number = -1;
    const CachedProperty stored =
        cache.GetOutputStreamDesc(static_cast<int>(electrodes[i]), stream.c_str(), &module, &number);
    const kivo::KivoOutputStreamDesc desc(stored);
    if (desc.Bytes().empty() || desc.NotOffered() || module < 0) {
      w.failedIndex = i;
      FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream.c_str(), electrodes[i]);
      return i == 0 ? ContResult::kNoStream : ContResult::kNoStreamForElectrode;
    }
    sources[i].electrode = electrodes[i];
    sources[i].module = static_cast<unsigned>(module);
    sources[i].stream = number;
  }
  w.delivered.assign(n, 0);
  // The "HW Status" stream is flagged to the cache by its name.
  const bool status = stream == "HW Status";
  if (into != nullptr) {
    w.last = cache.GetContDataWindows(&w.time, into, static_cast<unsigned>(w.samples), sources.data(),
                                      static_cast<unsigned>(n), wanted, scale, status, w.delivered.data());
  } else {
    w.data.assign(n * w.samples + 1, 0.0f);
    w.last = cache.GetContDataWindows(&w.time, w.data.data(), static_cast<unsigned>(w.samples), sources.data(),
                                      static_cast<unsigned>(n), wanted, scale, status, w.delivered.data());
  }
  // The cache's delivered counts are clamped to the samples each window holds.
  for (unsigned& d : w.delivered) d = std::min<unsigned>(d, static_cast<unsigned>(w.samples));
  return ContResult::kOk;
}

}  // namespace

ContResult ReadContWindows(const std::vector<unsigned>& electrodes, const std::string& stream, double durationMs,
                           unsigned wanted, bool scale, ContWindows* out) {
  // `out` is reset first. An empty electrode list is kOk with nothing read. Only the first
  // electrode's descriptor sets the sample period.
  return Answer(ContResult::kNoStream, [&](KivoCache& cache) {
    ContWindows& w = *out;
    w = ContWindows();
    if (electrodes.empty()) return ContResult::kOk;
    const CachedProperty firstDesc = cache.GetOutputStreamDesc(static_cast<int>(electrodes[0]), stream.c_str());
    const kivo::KivoOutputStreamDesc first(firstDesc);
    if (first.Bytes().empty() || first.NotOffered()) {
      FailQuietly(KV_ERR_NOT_FOUND, "stream %s not found for electrode %u", stream.c_str(), electrodes[0]);
      return ContResult::kNoStream;
    }
    // Samples per electrode; never more than a sample ring holds.
    const unsigned period = first.samplePeriod().value_or(0);
    if (period > 0) {
      // For example, 100 ms with a period of 3 gives trunc(100 * 30 / 3) = 1000 samples. A period
      // of 0, or a non-positive result, leaves samples at its reset value.
      const double wantedSamples = std::trunc(durationMs * 30.0 / period);
      // Caps the count at the ring's ticks divided by the period.
      const size_t most = ModuleData::kContRingTicks / period;
      if (wantedSamples > 0)
        w.samples = wantedSamples >= static_cast<double>(most) ? most : static_cast<size_t>(wantedSamples);
    }
    return ReadWindows(cache, electrodes, stream, wanted, scale, w);
  });
}

namespace {

// Like ReadContWindows, but the caller fixes the sample count and may supply the buffer. No
// descriptor is read up front.
template <typename O>
ContResult ReadWindowsOf(const std::vector<unsigned>& electrodes, const std::string& stream, size_t samples,
                         unsigned wanted, bool scale, ContWindows* out, O* into) {
  return Answer(ContResult::kNoStream, [&](KivoCache& cache) {
    ContWindows& w = *out;
    w = ContWindows();
    w.samples = samples;
    if (electrodes.empty()) return ContResult::kOk;
    return ReadWindows(cache, electrodes, stream, wanted, scale, w, into);
  });
}

}  // namespace

// The float buffer overload.
ContResult ReadContWindowsOf(const std::vector<unsigned>& electrodes, const std::string& stream, size_t samples,
                             unsigned wanted, bool scale, ContWindows* out, float* into) {
  return ReadWindowsOf(electrodes, stream, samples, wanted, scale, out, into);
}

// The double buffer overload.
ContResult ReadContWindowsOf(const std::vector<unsigned>& electrodes, const std::string& stream, size_t samples,
                             unsigned wanted, bool scale, ContWindows* out, double* into) {
  return ReadWindowsOf(electrodes, stream, samples, wanted, scale, out, into);
}

}  // namespace kv
