// Continuous data queries: windows of one channel of a stream, for one electrode or a list,
// and all channels of a named stream of a module.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoStreamDescriptors.h"
#include "protocol/KivoStreamNames.h"

namespace {

namespace streams = kivo::streams;

// Module kind of the analog input module, whose streams have names of their own.
constexpr unsigned kKindAnalog = 4;

// The sample ring that carries stream s of a module, of the kind the module decided for the
// stream (the same ring intake fills). At most one of the two is set.
struct StreamRing {
  const ContDataBuffer<short>* shorts = nullptr;
  const ContDataBuffer<float>* floats = nullptr;
  const void* Key() const { return shorts ? static_cast<const void*>(shorts) : floats; }
  explicit operator bool() const { return shorts || floats; }
};

StreamRing RingOf(const ModuleData& md, int stream) {
  StreamRing r;
  if (stream < 1) return r;
  const auto s = static_cast<unsigned>(stream);
  switch (md.GetSampleKind(s)) {
    case ModuleData::SampleKind::kShort: r.shorts = md.GetContDataBuffer(s); break;
    case ModuleData::SampleKind::kFloat: r.floats = md.GetFloatDataBuffer(s); break;
    case ModuleData::SampleKind::kNone: break;
  }
  return r;
}

// Where windows end: at the instrument's current time (the newest packet of any stream),
// when it is known. A ring that keeps up ends at its own newest sample; one whose stream
// stopped, or has not started, ends at that time too, owing the samples it did not deliver.
struct WindowPlacement {
  bool byClock = false;
  uint32_t now = 0;
  template <typename T>
  typename ContDataBuffer<T>::End EndOf(const ContDataBuffer<T>& b) const {
    return byClock ? b.EndAt(now, KivoCache::kLateTicks) : b.OwnEnd();
  }
};

// Plans one window: the count it answers, where its oldest sample is and how many of its
// newest samples lie after the ring's newest. `*time` is written as the single-channel
// read of the same arguments writes it.
template <typename T>
unsigned PlanWindow(const ContDataBuffer<T>& b, typename ContDataBuffer<T>::End end, unsigned* time,
                    unsigned channel, unsigned count, unsigned startTime, unsigned* back,
                    unsigned* after) {
  if (startTime == 0) {
    const unsigned n = b.PlanFromTop(time, count, back, after, end);
    return b.HasChannel(channel) ? n : 0;
  }
  unsigned n = b.PlanByTimeStamp(startTime, count, back, after, end);
  if (!b.HasChannel(channel)) n = 0;
  if (n && time) *time = startTime;
  return n;
}

// One end for all windows of a read: rows of several rings (front ends whose packets of one
// instant arrived in different receive batches) hold the same instrument times. A ring that
// keeps up ends at its newest sample; the read ends at the oldest of those ends, so that a
// front end a little behind the others moves the read's end back rather than its own rows;
// a ring further behind than that (stopped, or late beyond KivoCache::kLateTicks) owes the
// rows it has not delivered, which read as missing.
class CommonEnd {
 public:
  explicit CommonEnd(const WindowPlacement& at) : at_(at) {}
  void Add(const StreamRing& r) {
    if (r.shorts) Add(at_.EndOf(*r.shorts));
    if (r.floats) Add(at_.EndOf(*r.floats));
  }
  // The end of the ring's window in this read (the read's end once every ring is added).
  template <typename T>
  typename ContDataBuffer<T>::End For(const ContDataBuffer<T>& b) const {
    return known_ ? b.EndFor(end_) : at_.EndOf(b);
  }

 private:
  template <typename End>
  void Add(const End& e) {
    if (!ContDataBuffer<short>::Placed({e.time, e.overdue, e.ahead})) return;
    if (!known_ || static_cast<int32_t>(e.time - end_) < 0) end_ = e.time;
    known_ = true;
  }
  WindowPlacement at_;
  bool known_ = false;
  uint32_t end_ = 0;
};

unsigned PlanWindow(const StreamRing& r, const CommonEnd& end, unsigned* time, unsigned channel,
                    unsigned count, unsigned startTime, unsigned* back, unsigned* after) {
  return r.shorts ? PlanWindow(*r.shorts, end.For(*r.shorts), time, channel, count, startTime, back, after)
                  : PlanWindow(*r.floats, end.For(*r.floats), time, channel, count, startTime, back, after);
}

WindowPlacement PlacementOf(const InstrumentClock& clock) {
  WindowPlacement at;
  at.byClock = clock.Known();
  at.now = clock.Now();
  return at;
}

// Double windows of a read at least this large are written past the caches.
constexpr uint64_t kStreamedWindowBytes = uint64_t{32} << 20;

// One electrode's window in a multi-electrode read, into values of O (float or double).
template <typename O = float>
struct WindowJob {
  StreamRing ring;
  unsigned channel = 0;
  O* out = nullptr;
  unsigned back = 0;
  unsigned after = 0;
  unsigned n = 0;
  float statusFactor = 1.0f;
  bool hasFactor = false;
};

// The windows that copy anything, those of one ring next to each other (in list order).
template <typename O>
std::vector<const WindowJob<O>*> ByRing(const std::vector<WindowJob<O>>& jobs) {
  std::vector<const WindowJob<O>*> order;
  order.reserve(jobs.size());
  for (const auto& j : jobs)
    if (j.n) order.push_back(&j);
  std::stable_sort(order.begin(), order.end(), [](const WindowJob<O>* a, const WindowJob<O>* b) {
    return std::less<const void*>()(a->ring.Key(), b->ring.Key());
  });
  return order;
}

// Copies the planned windows, reading each ring once for all its electrodes.
// Doubles are `streamed` past the caches where they can be (see CopyChannels).
template <typename O>
void CopyWindows(std::vector<WindowJob<O>>& jobs, bool scale, bool streamed = false) {
  const std::vector<const WindowJob<O>*> order = ByRing(jobs);
  std::vector<unsigned> chans;
  std::vector<O*> outs;
  for (size_t i = 0; i < order.size();) {
    const WindowJob<O>& first = *order[i];
    chans.clear();
    outs.clear();
    size_t k = i;
    // Windows of one ring share their count and position: one request and one time.
    for (; k < order.size() && order[k]->ring.Key() == first.ring.Key(); ++k) {
      chans.push_back(order[k]->channel);
      outs.push_back(order[k]->out);
    }
    if constexpr (std::is_same_v<O, double>) {
      if (first.ring.shorts)
        first.ring.shorts->CopyChannels(first.back, first.n, chans.data(), outs.data(), chans.size(), scale,
                                        first.after, streamed);
      else
        first.ring.floats->CopyChannels(first.back, first.n, chans.data(), outs.data(), chans.size(), scale,
                                        first.after, streamed);
    } else {
      (void)streamed;
      if (first.ring.shorts)
        first.ring.shorts->CopyChannels(first.back, first.n, chans.data(), outs.data(), chans.size(), scale,
                                        first.after);
      else
        first.ring.floats->CopyChannels(first.back, first.n, chans.data(), outs.data(), chans.size(), scale,
                                        first.after);
    }
    i = k;
  }
}

// A read whose rings hold more than this is copied in steps of at most this many bytes under
// the lock (see ContDataBuffer::Plan): the receiving thread never waits for more than one
// step, and the result's memory is written, and faults in, outside the lock.
constexpr size_t kStageBytes = 64 * 1024;

template <typename T, typename O>
struct StagedCopy {
  const ContDataBuffer<T>* ring = nullptr;
  typename ContDataBuffer<T>::Planned plan;
  std::vector<unsigned> chans;
  std::vector<O*> outs;
};

template <typename T, typename O>
void RunStaged(std::vector<StagedCopy<T, O>>& copies, std::unique_lock<CacheMutex>& lock, bool streamed,
               std::vector<T>& staging) {
  for (StagedCopy<T, O>& c : copies) {
    ContDataBuffer<T>::FillPlanned(c.plan, c.outs.data(), c.outs.size());
    const size_t rowBytes = static_cast<size_t>(c.plan.channels) * sizeof(T);
    const size_t step = std::max<size_t>(1, kStageBytes / std::max<size_t>(rowBytes, 1));
    if (staging.size() < step * c.plan.channels) staging.resize(step * c.plan.channels);
    for (size_t from = c.plan.pre; from < c.plan.fromRing;) {
      const size_t rows = std::min<size_t>(step, c.plan.fromRing - from);
      lock.lock();
      c.ring->Stage(c.plan, from, rows, staging.data());
      lock.unlock();
      ContDataBuffer<T>::ConvertStaged(c.plan, staging.data(), from, rows, c.chans.data(), c.outs.data(),
                                       c.outs.size(), streamed);
      from += rows;
    }
  }
}

// CopyWindows for a read of any size, entered with the lock held and leaving it released:
// small reads are copied at once; larger ones are planned under the lock and copied in
// bounded steps (kStageBytes).
template <typename O>
void CopyWindowsReleasing(std::vector<WindowJob<O>>& jobs, bool scale, std::unique_lock<CacheMutex>& lock,
                          bool streamed = false) {
  uint64_t ringBytes = 0;
  for (const auto& j : jobs) {
    if (!j.n) continue;
    const unsigned channels = j.ring.shorts ? j.ring.shorts->GetChannels() : j.ring.floats->GetChannels();
    ringBytes += uint64_t{j.n} * channels * (j.ring.shorts ? sizeof(short) : sizeof(float));
  }
  if (ringBytes <= kStageBytes) {
    CopyWindows(jobs, scale, streamed);
    lock.unlock();
    return;
  }
  const std::vector<const WindowJob<O>*> order = ByRing(jobs);
  std::vector<StagedCopy<short, O>> shorts;
  std::vector<StagedCopy<float, O>> floats;
  for (size_t i = 0; i < order.size();) {
    const WindowJob<O>& first = *order[i];
    std::vector<unsigned> chans;
    std::vector<O*> outs;
    size_t k = i;
    for (; k < order.size() && order[k]->ring.Key() == first.ring.Key(); ++k) {
      chans.push_back(order[k]->channel);
      outs.push_back(order[k]->out);
    }
    if (first.ring.shorts) {
      shorts.push_back({first.ring.shorts, first.ring.shorts->Plan(first.back, first.n, scale, first.after),
                        std::move(chans), std::move(outs)});
    } else {
      floats.push_back({first.ring.floats, first.ring.floats->Plan(first.back, first.n, scale, first.after),
                        std::move(chans), std::move(outs)});
    }
    i = k;
  }
  lock.unlock();
  std::vector<short> shortStaging;
  std::vector<float> floatStaging;
  RunStaged(shorts, lock, streamed, shortStaging);
  RunStaged(floats, lock, streamed, floatStaging);
}

}  // namespace

int KivoCache::GetContData(unsigned* time, float* out, unsigned count, unsigned electrode,
                           unsigned module, int stream, unsigned startTime, bool scale) {
  std::unique_lock<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  if (!md) return 0;
  const StreamRing ring = RingOf(*md, stream);
  if (!ring) return 0;
  WindowJob<> job;
  job.ring = ring;
  job.channel = kivo::FrontEndChannel(electrode);
  job.out = out;
  const CommonEnd end(PlacementOf(clock));
  job.n = PlanWindow(ring, end, time, job.channel, count, startTime, &job.back, &job.after);
  if (job.n == 0 || !out) return 0;
  std::vector<WindowJob<>> one{job};
  CopyWindowsReleasing(one, scale, lock);
  return static_cast<int>(job.n);
}

int KivoCache::ContWindows(ContQuery query, unsigned* time, float* out, unsigned count,
                           const unsigned* electrodes, unsigned n, unsigned startTime) {
  if (n == 0 || !electrodes || !out) return 0;
  const bool status = query == ContQuery::kStatus;
  std::vector<WindowJob<>> jobs;
  jobs.reserve(n);
  std::unique_lock<CacheMutex> lock(cacheMutex);
  const CommonEnd end(PlacementOf(clock));  // nothing added: every ring by its own end
  int answer = 0;
  // In list order: find each electrode's module, stream and ring and plan its window, so
  // that warnings and `*time` come out as window after window would give them; stop at
  // the first electrode that cannot be placed.
  for (unsigned i = 0; i < n; ++i) {
    const unsigned e = electrodes[i];
    unsigned moduleId = 0;
    if (query == ContQuery::kLFP && e >= kFirstAnalogElectrode) {
      moduleId = kAnalogModule;  // analog inputs: not looked up in the index
    } else {
      const int m = HWModuleLocked(e);
      if (m < 0) {
        answer = -1;
        break;
      }
      const bool sameModule = query == ContQuery::kRaw || status;
      moduleId = static_cast<unsigned>(m) + (sameModule ? 0u : 1u);
    }
    const ModuleData* md = Module(moduleId);
    if (!md) {
      answer = -1;
      break;
    }
    const bool analog = md->ModuleKind() == kKindAnalog;
    const char* name = "";
    switch (query) {
      case ContQuery::kRaw: name = analog ? streams::kAnalogRaw : streams::kRaw; break;
      case ContQuery::kLFP: name = analog ? streams::kAnalogLfp : streams::kLfp; break;
      case ContQuery::kEMG: name = streams::kEmg; break;
      case ContQuery::kFloat: name = streams::kHiRes; break;
      case ContQuery::kHiFreq: name = streams::kHiFreq; break;
      case ContQuery::kStatus: name = streams::kHwStatus; break;
    }
    const int s = md->GetStreamId(name);
    if (s < 0) {
      answer = -1;
      break;
    }
    WindowJob<> job;
    job.channel = kivo::FrontEndChannel(e);
    job.out = out + static_cast<size_t>(i) * count;
    job.ring = RingOf(*md, s);
    // These list reads place each window by its own ring (each window's `*time` is its own);
    // the read 'cont' makes (WindowsInto) gives all its rows one end.
    if (status) {
      // A channel without a physical channel descriptor has no factor: left unscaled.
      const kivo::KivoPhysicalChannelDesc phys(md->GetPhysChanDesc(s, static_cast<int>(job.channel)));
      if (const auto f = phys.statusFactor()) {
        job.statusFactor = *f;
        job.hasFactor = true;
      }
    }
    jobs.push_back(job);
  }
  // Planned once the read's common end is known; warnings and `*time` in list order.
  const bool failed = answer < 0;
  for (auto& job : jobs) {
    if (job.ring) job.n = PlanWindow(job.ring, end, time, job.channel, count, startTime, &job.back, &job.after);
    if (!failed) answer = static_cast<int>(job.n);
  }
  CopyWindowsReleasing(jobs, !status, lock);
  if (status) {
    for (const auto& j : jobs) {
      if (!j.hasFactor) continue;
      for (unsigned k = 0; k < count; ++k) j.out[k] *= j.statusFactor;
    }
  }
  return answer;
}

int KivoCache::GetContDataWindows(unsigned* time, float* out, unsigned count, const ContSource* sources,
                                  unsigned n, unsigned startTime, bool scale, bool status,
                                  unsigned* delivered) {
  return WindowsInto(time, out, count, sources, n, startTime, scale, status, delivered);
}

int KivoCache::GetContDataWindows(unsigned* time, double* out, unsigned count, const ContSource* sources,
                                  unsigned n, unsigned startTime, bool scale, bool status,
                                  unsigned* delivered) {
  return WindowsInto(time, out, count, sources, n, startTime, scale, status, delivered);
}

template <typename O>
int KivoCache::WindowsInto(unsigned* time, O* out, unsigned count, const ContSource* sources, unsigned n,
                           unsigned startTime, bool scale, bool status, unsigned* delivered) {
  if (delivered != nullptr)
    for (unsigned i = 0; i < n; ++i) delivered[i] = 0;
  if (n == 0 || sources == nullptr || out == nullptr) return 0;
  std::vector<WindowJob<O>> jobs;
  jobs.reserve(n);
  std::unique_lock<CacheMutex> lock(cacheMutex);
  CommonEnd end(PlacementOf(clock));
  for (unsigned i = 0; i < n; ++i) {
    const ContSource& source = sources[i];
    WindowJob<O> job;
    job.channel = kivo::FrontEndChannel(source.electrode);
    job.out = out + static_cast<size_t>(i) * count;
    const ModuleData* md = Module(source.module);
    if (md != nullptr) job.ring = RingOf(*md, source.stream);
    // A wanted start time already puts every row at the same times; past each ring's newest
    // sample its row holds the missing marker.
    if (startTime == 0) end.Add(job.ring);
    if (status && md != nullptr) {
      const kivo::KivoPhysicalChannelDesc phys(md->GetPhysChanDesc(source.stream, static_cast<int>(job.channel)));
      if (const auto f = phys.statusFactor()) {
        job.statusFactor = *f;
        job.hasFactor = true;
      }
    }
    jobs.push_back(job);
  }
  int answer = 0;
  for (unsigned i = 0; i < n; ++i) {
    WindowJob<O>& job = jobs[i];
    if (job.ring) job.n = PlanWindow(job.ring, end, time, job.channel, count, startTime, &job.back, &job.after);
    answer = static_cast<int>(job.n);
    if (delivered != nullptr) delivered[i] = job.n;
  }
  // Windows far larger than the caches go past them; the status windows are read back below.
  const bool streamed = !status && static_cast<uint64_t>(n) * count * sizeof(O) >= kStreamedWindowBytes;
  CopyWindowsReleasing(jobs, scale && !status, lock, streamed);
  if (status) {
    for (const auto& j : jobs) {
      if (!j.hasFactor) continue;
      // In single precision, as the float windows are: a double window holds the same values.
      for (unsigned k = 0; k < j.n; ++k) j.out[k] = static_cast<float>(j.out[k]) * j.statusFactor;
    }
  }
  return answer;
}

int KivoCache::GetContDataRaw(unsigned* time, float* out, unsigned count,
                              const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kRaw, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataLFP(unsigned* time, float* out, unsigned count,
                              const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kLFP, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataEMG(unsigned* time, float* out, unsigned count,
                              const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kEMG, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataFloat(unsigned* time, float* out, unsigned count,
                                const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kFloat, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataHiFreqFloat(unsigned* time, float* out, unsigned count,
                                      const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kHiFreq, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataStatus(unsigned* time, float* out, unsigned count,
                                 const unsigned* electrodes, unsigned n, unsigned startTime) {
  return ContWindows(ContQuery::kStatus, time, out, count, electrodes, n, startTime);
}

int KivoCache::GetContDataByModule(unsigned* time, float* out, unsigned count, unsigned module,
                                   const char* streamName, unsigned startTime, bool scale) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(module);
  if (!md) return 0;
  const int s = streamName ? md->GetStreamId(streamName) : -1;
  if (s < 0) return s;
  const StreamRing ring = RingOf(*md, s);
  if (!ring) return 0;
  unsigned channels = 0;
  unsigned got = 0;
  if (startTime == 0) {
    got = ring.shorts ? ring.shorts->GetAllData(time, out, &channels, count, scale)
                      : ring.floats->GetAllData(time, out, &channels, count, scale);
  } else {
    got = ring.shorts ? ring.shorts->GetAllDataByTimeStamp(out, &channels, startTime, count, scale)
                      : ring.floats->GetAllDataByTimeStamp(out, &channels, startTime, count, scale);
    if (got && time) *time = startTime;
  }
  return static_cast<int>(got);
}
