#pragma once
// The ring of the last few seconds of one continuous output stream of one module: every
// time sample of all the stream's channels, aligned to the instrument clock, read back as
// windows of float values. ContDataBuffer<short> serves integer streams, <float> float ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/KivoInstrumentLayout.h"

#include "protocol/ByteView.h"

template <typename T>
class ContDataBuffer {
 public:
  // The value written for every channel of a time sample that never arrived.
  static constexpr T kMissing = static_cast<T>(-32768);
  // Received values are little-endian; on such a host they are stored as they come.
#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  static constexpr bool kHostLittleEndian = true;
#else
  static constexpr bool kHostLittleEndian = false;
#endif

  // Allocates `length` x `channels` zeroed elements (untouched memory until written: a
  // ring's part that no sample has reached is read as missing, never as its zeros). A ring
  // whose element count does not fit 32 bits, or whose memory cannot be had, is made empty
  // (length 0): it keeps the newest time but stores and answers no samples.
  ContDataBuffer(unsigned length, unsigned channels, int samplePeriod, double adcToMicroVolts);
  virtual ~ContDataBuffer() = default;
  ContDataBuffer(const ContDataBuffer&) = delete;
  ContDataBuffer& operator=(const ContDataBuffer&) = delete;

  // Bytes a ring of this shape takes; for memory budgets checked before construction.
  static uint64_t RingBytes(unsigned length, unsigned channels) {
    return static_cast<uint64_t>(length) * channels * sizeof(T);
  }

  // Appends one time sample of `channels` values. Older or repeated times are ignored
  // (answer: the newest time); a jump of k periods first stores k - 1 missing samples,
  // at most one ring's worth. Answer: the channel count (0 for null values).
  unsigned AddTimeSample(const T* values, unsigned time);
  // The same from a received payload of little-endian values. A payload shorter than
  // one sample of all channels is dropped (answer 0, nothing changes). This runs for every
  // sample the instrument sends: the next sample of a running stream is stored here, in
  // line; a first sample, a gap or a big-endian host take the general path.
  unsigned AddTimeSample(const kivo::ByteView& payload, unsigned time) {
    const size_t need = static_cast<size_t>(channels) * sizeof(T);
    if (payload.size() < need) return 0;
    if (NotNewer(time, lastTime)) return lastTime;
    if (kHostLittleEndian && lastTime != 0 && time - lastTime < 2ull * Period() && capacity != 0) {
      CopyIn(data + writePos, payload.data(), need);
      lastTime = time;
      ++stored;
      writePos += channels;
      if (writePos >= capacity) writePos = 0;
      return channels;
    }
    return AppendPayload(payload.data(), time);
  }

  // Where a window ends: at instrument time `time`, `overdue` rows after the ring's newest
  // sample (rows the stream owes: they read as missing). The ring's own end is its newest
  // sample; a reader that places windows by the instrument's time asks EndAt.
  struct End {
    uint32_t time = 0;
    uint64_t overdue = 0;
    uint64_t ahead = 0;  // stored rows newer than `time`: not part of the window
  };
  End OwnEnd() const { return stored ? End{lastTime, 0} : End{lastTime, kAllRows}; }
  // The end of a window placed at instrument time `now`: the ring's own end while its
  // stream keeps up (its newest sample less than a period plus `lateTicks` before `now`);
  // else `now` on the stream's sample grid, every sample the stream has not delivered since
  // its newest owed. A ring that has stored nothing since it was made or restarted ends at
  // `now` and owes everything.
  End EndAt(uint32_t now, uint32_t lateTicks) const;
  // The end of a window placed at instrument time `end` exactly (the common end of a read of
  // several rings): rows the ring has stored past it are left out (`ahead`), rows it has not
  // delivered up to it are owed (`overdue`, read as missing).
  End EndFor(uint32_t end) const;
  // Whether this ring's end decides where a read of several rings ends: a ring that has
  // stored nothing since it was made or restarted owes every row wherever the read ends.
  static bool Placed(const End& e) { return e.overdue != kAllRows; }

  // The newest min(count, length) samples of channel (channel mod 32), oldest first.
  unsigned GetDataFromTop(unsigned* startTime, float* out, unsigned channel, unsigned count,
                          bool scale) const;
  // The samples of channel (channel mod 32) stored after `time`, at most `count`.
  unsigned GetDataByTimeStamp(float* out, unsigned time, unsigned channel, unsigned count,
                              bool scale) const;
  // The newest min(count, length) time samples of all channels, one row each.
  unsigned GetAllData(unsigned* startTime, float* out, unsigned* channels, unsigned count,
                      bool scale) const;
  // The time samples of all channels stored after `time`, at most `count`.
  unsigned GetAllDataByTimeStamp(float* out, unsigned* channels, unsigned time, unsigned count,
                                 bool scale) const;

  // The stream starts again (its instrument clock was reset): the next sample is stored as
  // the first one, with no missing samples for the step between the two clocks. Windows
  // that reach back past the restart read missing values there; nothing is erased.
  void Restart() {
    lastTime = 0;
    restartBase += stored;
    stored = 0;
  }

  // The stream's sample period changed: the ring keeps its length and starts again at the
  // next sample, so no window mixes the two cadences or takes the change for missed samples.
  void ChangeSamplePeriod(int period) {
    samplePeriod = period;
    Restart();
  }

  unsigned GetLastTime() const { return lastTime; }
  // Samples stored as missing (time jumps of the stream) since the ring was made.
  uint64_t MissedSamples() const { return missedTotal; }
  T* CurrentPointer() const { return data ? data + writePos : nullptr; }
  void SetADCToMicroVolts(double factor) { adcToMicroVolts = factor; }

  unsigned GetLength() const { return length; }
  unsigned GetChannels() const { return channels; }
  int GetSamplePeriod() const { return samplePeriod; }
  double GetADCToMicroVolts() const { return adcToMicroVolts; }

  // Whether a window read of `channel` (taken mod 32) stays inside the ring: a stream
  // narrower than 32 channels has no values for the channels past its count.
  bool HasChannel(unsigned channel) const { return kivo::FrontEndChannel(channel) < channels; }

  // Window planning for readers that copy several channels at once. Each answers the
  // sample count the single-channel read of the same arguments would answer, writes
  // what that read writes besides the samples (start time, warnings on standard error)
  // and gives `back`: the oldest sample of the window is the sample `back` before the
  // newest. Planned to an end (EndAt) past the newest sample, the last `*after` samples
  // of the window lie after the newest (missing) and `back` places the others.
  unsigned PlanFromTop(unsigned* startTime, unsigned count, unsigned* back) const {
    return PlanFromTop(startTime, count, back, nullptr, OwnEnd());
  }
  unsigned PlanByTimeStamp(unsigned time, unsigned count, unsigned* back) const {
    return PlanByTimeStamp(time, count, back, nullptr, OwnEnd());
  }
  unsigned PlanFromTop(unsigned* startTime, unsigned count, unsigned* back, unsigned* after,
                       End end) const;
  unsigned PlanByTimeStamp(unsigned time, unsigned count, unsigned* back, unsigned* after,
                           End end) const;

  // Copies a planned window of n samples for `nOut` channels in one pass over the ring:
  // outs[j][0..n) receives channel (chans[j] mod 32), oldest first; the last `after` of
  // them, and those older than anything stored since the ring was made or restarted, read
  // as missing. Every channel must pass HasChannel.
  void CopyChannels(unsigned back, unsigned n, const unsigned* chans, float* const* outs,
                    size_t nOut, bool scale, unsigned after = 0) const;
  // The same into windows of doubles, in the same single pass: every value is the float the
  // float form writes (converted and scaled in single precision, rounded as there), widened.
  // `streamed`: the windows are written past the caches where they can be (for windows far
  // larger than the caches, which a read into cached lines would only slow down).
  void CopyChannels(unsigned back, unsigned n, const unsigned* chans, double* const* outs,
                    size_t nOut, bool scale, unsigned after = 0, bool streamed = false) const;

  // The same copy in steps, so that the lock a reader holds while it touches the ring is held
  // only for bounded copies: planned once under the lock (Plan), the rows that read as
  // missing written without it (FillPlanned), then chunk by chunk the ring's rows copied as
  // they are into a bounded staging area under the lock (Stage) and converted into the
  // windows without it (ConvertStaged), where fresh result memory may fault in at leisure.
  // A row the ring overwrote between the plan and its chunk (a reader held up for seconds)
  // reads as missing, never as a newer sample.
  struct Planned {
    uint64_t first = 0;     // absolute row (Advanced) of window row `pre`
    unsigned pre = 0;       // window rows [0, pre): missing
    unsigned fromRing = 0;  // window rows [pre, fromRing): from the ring
    unsigned n = 0;         // window rows [fromRing, n): missing
    unsigned channels = 0;
    bool doScale = false;
    double factor = 1.0;
  };
  Planned Plan(unsigned back, unsigned n, bool scale, unsigned after) const;
  template <typename O>
  static void FillPlanned(const Planned& p, O* const* outs, size_t nOut);
  // Copies window rows [from, from + rows) of a plan (within [pre, fromRing)) into `staging`
  // (rows x channels values).
  void Stage(const Planned& p, size_t from, size_t rows, T* staging) const;
  // Converts staged rows into window rows [from, from + rows); touches no member of the ring.
  template <typename O>
  static void ConvertStaged(const Planned& p, const T* staging, size_t from, size_t rows, const unsigned* chans,
                            O* const* outs, size_t nOut, bool streamed);
  // Rows the ring has moved on since it was made, restarts included: the absolute number of
  // the next row. Absolute row a is still in the ring while Advanced() <= a + length.
  uint64_t Advanced() const { return restartBase + stored; }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  static constexpr size_t kLineBytes = 64;

  // Older or repeated times are compared as serial numbers, so that the clock's 32-bit wrap
  // is a step forward like any other.
  static bool NotNewer(unsigned time, unsigned last) {
    return time == last || (last != 0 && static_cast<int32_t>(time - last) < 0);
  }

  // A sample's bytes into its slot: whole 16-byte blocks, then the rest (sample values are
  // 2 or 4 bytes wide). Short enough to stay in line where a library call would cost as
  // much as the copy.
#if defined(__GNUC__) || defined(__clang__)
  __attribute__((always_inline))
#elif defined(_MSC_VER)
  __forceinline
#endif
  static void CopyIn(T* dst, const uint8_t* src, size_t n) {
    auto* d = reinterpret_cast<uint8_t*>(dst);
    for (; n >= 16; n -= 16, d += 16, src += 16) std::memcpy(d, src, 16);
    if (n >= 8) {
      std::memcpy(d, src, 8);
      n -= 8, d += 8, src += 8;
    }
    if (n >= 4) {
      std::memcpy(d, src, 4);
      n -= 4, d += 4, src += 4;
    }
    if (n >= 2) std::memcpy(d, src, 2);
  }

  // Appending after the checks of AddTimeSample: missed samples, the first sample, byte order.
  unsigned AppendPayload(const uint8_t* bytes, unsigned time);

  // Rows owed by a ring that has stored nothing: every row of any window.
  static constexpr uint64_t kAllRows = UINT64_MAX;

  // How many of the n oldest rows of a window starting `back` samples before the newest lie
  // before the first sample stored since the ring was made or restarted: no sample of the
  // stream ever reached them (the ring's initial zeros or the previous run of the clock).
  unsigned RowsUnstored(unsigned back, unsigned n) const;
  // Fills the rows [from, from + rows) of every window with the missing value.
  template <typename O>
  void FillWindows(O* const* outs, size_t nOut, size_t from, size_t rows, bool doScale) const;
  // Both forms of CopyChannels: O is the window's element type (float or double).
  template <typename O>
  void CopyChannelsInto(unsigned back, unsigned n, const unsigned* chans, O* const* outs,
                        size_t nOut, bool scale, unsigned after, bool streamed) const;

  // Steps 1 and 2 of appending: the slot for a sample at `time`, after filling the
  // missed samples, or null when the time is not newer than the newest.
  T* ClaimSlot(unsigned time);
  void FillMissing(uint64_t missed);
  // The number of stored samples newer than `time`, or false after printing why a read
  // by that time gives nothing.
  bool CountNewer(unsigned time, unsigned* c) const;
  // The same up to a window's end time instead of the newest sample.
  bool CountNewer(unsigned time, unsigned* c, unsigned endTime) const;
  void Advance(uint64_t rows);
  // A window's oldest in-ring row `back` moved `ahead` rows further back.
  unsigned SkipAhead(unsigned back, uint64_t ahead) const;
  size_t PositionOf(unsigned back) const;
  unsigned Period() const { return samplePeriod > 0 ? static_cast<unsigned>(samplePeriod) : 1u; }
  void CopyRows(unsigned back, unsigned n, float* out, bool scale) const;

  std::unique_ptr<void, FreeDeleter> block;  // the allocation
  T* data = nullptr;                          // the ring: block's first cache line boundary
  uint32_t length = 0;
  uint32_t channels = 0;
  uint32_t capacity = 0;
  uint32_t writePos = 0;
  int32_t samplePeriod = 1;
  uint32_t lastTime = 0;
  // Time samples stored (missing ones included) since construction or the last restart.
  uint64_t stored = 0;
  uint64_t restartBase = 0;  // rows stored before the last restart
  double adcToMicroVolts = 1.0;
  uint64_t missedTotal = 0;  // every missing sample counted, also those beyond one ring
};

extern template class ContDataBuffer<short>;
extern template class ContDataBuffer<float>;
