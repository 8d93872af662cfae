#include "cache/ContDataBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "protocol/ByteView.h"
#include "protocol/Diagnostics.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// Rows converted together when several channels are read at once (also the height of the
// scrap tile that takes the channels nobody asked for).
constexpr unsigned kTileRows = 128;
constexpr unsigned kMaxTileChannels = 64;

// Stored values become floats; scaled ones are multiplied in double precision and
// rounded once to float, so every reader gives the same value for the same sample.
template <typename T>
inline float Convert(T v, double factor) {
  return static_cast<float>(static_cast<double>(v) * factor);
}

// A factor that is itself a float (every factor a descriptor gives is) can be applied in
// single precision with the same result: the exact product of a float or int16 value and
// a float fits a double, so both forms round the same exact product once.
inline bool FloatExact(double factor) {
  return static_cast<double>(static_cast<float>(factor)) == factor;
}

template <typename T>
void ConvertSpan(const T* src, float* dst, size_t n, bool doScale, double factor) {
  if (doScale && FloatExact(factor)) {
    const auto f = static_cast<float>(factor);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * f;
  } else if (doScale) {
    for (size_t i = 0; i < n; ++i) dst[i] = Convert(src[i], factor);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
  }
}

// One channel's values into its window of O (float or double): each the float value,
// rounded as a float and then widened when O is double.
template <typename T, typename O>
void ConvertColumn(const T* src, size_t stride, O* dst, size_t rows, bool doScale,
                   double factor) {
  if (doScale && FloatExact(factor)) {
    const auto f = static_cast<float>(factor);
    for (size_t r = 0; r < rows; ++r) {
      const float v = static_cast<float>(src[r * stride]) * f;
      dst[r] = v;
    }
  } else if (doScale) {
    for (size_t r = 0; r < rows; ++r) dst[r] = Convert(src[r * stride], factor);
  } else {
    for (size_t r = 0; r < rows; ++r) dst[r] = static_cast<float>(src[r * stride]);
  }
}

#if defined(__SSE2__)
inline __m128 Load4(const short* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}
inline __m128 Load4(const float* p) { return _mm_loadu_ps(p); }
// Four floats into a window: as they are, or each widened to double.
inline void Store4(float* p, __m128 v) { _mm_storeu_ps(p, v); }
inline void Store4(double* p, __m128 v) {
  _mm_storeu_pd(p, _mm_cvtps_pd(v));
  _mm_storeu_pd(p + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
}
// Eight floats widened into a double window; `streamed`: written past the caches when they
// fill a whole 64-byte line (no read of the line first).
inline void Store8(double* p, __m128 lo, __m128 hi, bool streamed) {
  const __m128d v0 = _mm_cvtps_pd(lo), v1 = _mm_cvtps_pd(_mm_movehl_ps(lo, lo));
  const __m128d v2 = _mm_cvtps_pd(hi), v3 = _mm_cvtps_pd(_mm_movehl_ps(hi, hi));
  if (streamed && (reinterpret_cast<uintptr_t>(p) & 63) == 0) {
    _mm_stream_pd(p, v0);
    _mm_stream_pd(p + 2, v1);
    _mm_stream_pd(p + 4, v2);
    _mm_stream_pd(p + 6, v3);
  } else {
    _mm_storeu_pd(p, v0);
    _mm_storeu_pd(p + 2, v1);
    _mm_storeu_pd(p + 4, v2);
    _mm_storeu_pd(p + 6, v3);
  }
}

// Converts `rows` whole time samples (4 <= channels <= kMaxTileChannels, a multiple of 4)
// four rows by four channels at a time; channel c's values go to dst[c][0..rows). Storing
// straight into the windows writes each output value once, with no pass through a tile.
template <typename T, typename O>
void TransposeRows(const T* src, unsigned channels, size_t rows, O* const* dst, float f,
                   bool doScale, bool streamed) {
  (void)streamed;  // doubles only
  const __m128 vf = _mm_set1_ps(f);
  size_t r = 0;
  if constexpr (std::is_same_v<O, double>) {
    // Doubles: eight rows at a time, so that each channel's window receives a whole 64-byte
    // line at once (streamed when asked for and aligned: the window is not read here).
    for (; r + 8 <= rows; r += 8) {
      const T* row = src + r * channels;
      for (unsigned c = 0; c < channels; c += 4) {
        __m128 a = Load4(row + c);
        __m128 b = Load4(row + channels + c);
        __m128 d = Load4(row + 2 * channels + c);
        __m128 e = Load4(row + 3 * channels + c);
        __m128 a2 = Load4(row + 4 * channels + c);
        __m128 b2 = Load4(row + 5 * channels + c);
        __m128 d2 = Load4(row + 6 * channels + c);
        __m128 e2 = Load4(row + 7 * channels + c);
        if (doScale) {
          a = _mm_mul_ps(a, vf);
          b = _mm_mul_ps(b, vf);
          d = _mm_mul_ps(d, vf);
          e = _mm_mul_ps(e, vf);
          a2 = _mm_mul_ps(a2, vf);
          b2 = _mm_mul_ps(b2, vf);
          d2 = _mm_mul_ps(d2, vf);
          e2 = _mm_mul_ps(e2, vf);
        }
        _MM_TRANSPOSE4_PS(a, b, d, e);
        _MM_TRANSPOSE4_PS(a2, b2, d2, e2);
        Store8(dst[c] + r, a, a2, streamed);
        Store8(dst[c + 1] + r, b, b2, streamed);
        Store8(dst[c + 2] + r, d, d2, streamed);
        Store8(dst[c + 3] + r, e, e2, streamed);
      }
    }
  }
  for (; r + 4 <= rows; r += 4) {
    const T* row = src + r * channels;
    for (unsigned c = 0; c < channels; c += 4) {
      __m128 a = Load4(row + c);
      __m128 b = Load4(row + channels + c);
      __m128 d = Load4(row + 2 * channels + c);
      __m128 e = Load4(row + 3 * channels + c);
      if (doScale) {
        a = _mm_mul_ps(a, vf);
        b = _mm_mul_ps(b, vf);
        d = _mm_mul_ps(d, vf);
        e = _mm_mul_ps(e, vf);
      }
      _MM_TRANSPOSE4_PS(a, b, d, e);
      Store4(dst[c] + r, a);
      Store4(dst[c + 1] + r, b);
      Store4(dst[c + 2] + r, d);
      Store4(dst[c + 3] + r, e);
    }
  }
  for (; r < rows; ++r)
    for (unsigned c = 0; c < channels; ++c) {
      const float v = static_cast<float>(src[r * channels + c]);
      const float w = doScale ? v * f : v;
      dst[c][r] = w;
    }
}
#endif

// Copies `rows` whole time samples starting at `src` into the windows of the requested
// channels, starting at row `done` of each window.
template <typename T, typename O>
void CopySegment(const T* src, unsigned channels, size_t rows, const unsigned* chans,
                 O* const* outs, size_t nOut, size_t done, bool doScale, double factor,
                 bool streamed) {
  (void)streamed;  // streamed stores are SSE2's
  bool tiled = channels <= kMaxTileChannels && nOut > 1 && nOut * 4 >= channels;
#if defined(__SSE2__)
  // Many channels of a narrow stream: transpose blocks of rows of the ring with vector
  // loads, storing four samples of four channels at a time into their windows.
  if (tiled && channels % 4 == 0 && (!doScale || FloatExact(factor))) {
    // The first window of each channel receives its values straight from the transpose;
    // channels nobody asked for go to a scrap tile, and a channel asked for twice is
    // copied from its first window afterwards.
    alignas(16) O scrap[kTileRows * kMaxTileChannels];
    O* first[kMaxTileChannels] = {};
    for (size_t j = 0; j < nOut; ++j) {
      O*& f = first[kivo::FrontEndChannel(chans[j])];
      if (!f) f = outs[j] + done;
    }
    O* dst[kMaxTileChannels];
    // Streamed doubles: a first short tile brings the windows to a 64-byte line (windows
    // whose rows share an alignment, as rows of a multiple of 8 samples do).
    size_t lead = 0;
    if (streamed) {
      for (unsigned c = 0; c < channels && !lead; ++c)
        if (first[c]) lead = (8 - ((reinterpret_cast<uintptr_t>(first[c]) / sizeof(O)) & 7)) & 7;
    }
    for (size_t r0 = 0; r0 < rows;) {
      const size_t tileRows = std::min<size_t>(r0 == 0 && lead ? lead : kTileRows, rows - r0);
      for (unsigned c = 0; c < channels; ++c)
        dst[c] = first[c] ? first[c] + r0 : scrap + static_cast<size_t>(c) * kTileRows;
      TransposeRows(src + r0 * channels, channels, tileRows, dst, static_cast<float>(factor),
                    doScale, streamed);
      r0 += tileRows;
    }
    // Streamed stores are ordered before anything after them.
    if constexpr (std::is_same_v<O, double>) _mm_sfence();
    for (size_t j = 0; j < nOut; ++j) {
      const O* f = first[kivo::FrontEndChannel(chans[j])];
      if (f != outs[j] + done) std::memcpy(outs[j] + done, f, rows * sizeof(O));
    }
    return;
  }
#endif
  if (!tiled) {
    for (size_t j = 0; j < nOut; ++j)
      ConvertColumn(src + (kivo::FrontEndChannel(chans[j])), channels, outs[j] + done, rows, doScale, factor);
    return;
  }
  float tile[kTileRows * kMaxTileChannels];
  for (size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const size_t tileRows = std::min<size_t>(kTileRows, rows - r0);
    ConvertSpan(src + r0 * channels, tile, tileRows * channels, doScale, factor);
    for (size_t j = 0; j < nOut; ++j) {
      const float* colp = tile + (kivo::FrontEndChannel(chans[j]));
      O* dst = outs[j] + done + r0;
      for (size_t r = 0; r < tileRows; ++r) dst[r] = colp[r * channels];
    }
  }
}

template <typename T>
void LoadLittleEndian(const uint8_t* src, T* dst, size_t n) {
  if (ContDataBuffer<T>::kHostLittleEndian) {
    std::memcpy(dst, src, n * sizeof(T));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 2) {
      const uint16_t v = kivo::LoadLE16(src + 2 * i);
      std::memcpy(dst + i, &v, sizeof v);
    } else {
      const uint32_t v = kivo::LoadLE32(src + 4 * i);
      std::memcpy(dst + i, &v, sizeof v);
    }
  }
}

}  // namespace

template <typename T>
ContDataBuffer<T>::ContDataBuffer(unsigned length_, unsigned channels_, int samplePeriod_,
                                  double adcToMicroVolts_)
    : channels(channels_), samplePeriod(samplePeriod_), adcToMicroVolts(adcToMicroVolts_) {
  const uint64_t elements = static_cast<uint64_t>(length_) * channels_;
  if (elements == 0 || elements > UINT32_MAX) return;
  // calloc: the zeroed ring costs no memory until the stream writes into it. The ring starts
  // on a cache line (calloc gives 16 bytes): a 32-channel sample then fills one line instead
  // of touching two.
  block.reset(std::calloc(static_cast<size_t>(elements) * sizeof(T) + kLineBytes, 1));
  if (!block) return;
  const auto at = reinterpret_cast<uintptr_t>(block.get());
  data = reinterpret_cast<T*>((at + kLineBytes - 1) & ~static_cast<uintptr_t>(kLineBytes - 1));
  length = length_;
  capacity = static_cast<uint32_t>(elements);
}

template <typename T>
size_t ContDataBuffer<T>::PositionOf(unsigned back) const {
  const uint64_t span = (static_cast<uint64_t>(back) + 1) * channels;
  return static_cast<size_t>((writePos + capacity - span % capacity) % capacity);
}

template <typename T>
void ContDataBuffer<T>::Advance(uint64_t rows) {
  stored += rows;
  if (capacity == 0) return;
  if (rows == 1) {
    // The common step of every append, without a division: positions are whole samples.
    writePos += channels;
    if (writePos >= capacity) writePos = 0;
    return;
  }
  const uint64_t step = (rows % length) * channels;
  writePos = static_cast<uint32_t>((writePos + step) % capacity);
}

template <typename T>
void ContDataBuffer<T>::FillMissing(uint64_t missed) {
  missedTotal += missed;
  if (capacity == 0 || missed == 0) return;
  if (missed >= length) {
    // A gap longer than the ring leaves the whole ring missing; writing it once is enough.
    std::fill(data, data + capacity, kMissing);
  } else {
    const size_t total = static_cast<size_t>(missed) * channels;
    const size_t first = std::min<size_t>(total, capacity - writePos);
    std::fill(data + writePos, data + writePos + first, kMissing);
    std::fill(data, data + (total - first), kMissing);
  }
  Advance(missed);
}

template <typename T>
T* ContDataBuffer<T>::ClaimSlot(unsigned time) {
  const unsigned elapsed = time - lastTime;
  // Less than two periods on: the next sample, no division needed on the common path.
  if (lastTime != 0 && elapsed >= 2ull * Period())
    FillMissing(elapsed / Period() - 1);
  return capacity ? data + writePos : nullptr;
}

template <typename T>
unsigned ContDataBuffer<T>::RowsUnstored(unsigned back, unsigned n) const {
  const uint64_t window = static_cast<uint64_t>(back) + 1;
  return window <= stored ? 0u : static_cast<unsigned>(std::min<uint64_t>(n, window - stored));
}

template <typename T>
template <typename O>
void ContDataBuffer<T>::FillWindows(O* const* outs, size_t nOut, size_t from, size_t rows,
                                    bool doScale) const {
  if (rows == 0) return;
  // The marker goes through the same conversion as a stored value.
  const O missing = Convert(kMissing, doScale ? adcToMicroVolts : 1.0);
  for (size_t j = 0; j < nOut; ++j) std::fill(outs[j] + from, outs[j] + from + rows, missing);
}

template <typename T>
typename ContDataBuffer<T>::End ContDataBuffer<T>::EndAt(uint32_t now, uint32_t lateTicks) const {
  if (stored == 0) return End{now, kAllRows};
  const int32_t lag = static_cast<int32_t>(now - lastTime);
  if (lag <= 0 || static_cast<uint64_t>(lag) < Period() + static_cast<uint64_t>(lateTicks))
    return End{lastTime, 0};
  const uint64_t owed = static_cast<uint64_t>(lag) / Period();
  return End{static_cast<uint32_t>(lastTime + owed * Period()), owed};
}

template <typename T>
typename ContDataBuffer<T>::End ContDataBuffer<T>::EndFor(uint32_t end) const {
  if (stored == 0) return End{end, kAllRows, 0};
  const int32_t lag = static_cast<int32_t>(end - lastTime);
  if (lag >= 0) return End{end, static_cast<uint64_t>(lag) / Period(), 0};
  return End{end, 0, static_cast<uint64_t>(-static_cast<int64_t>(lag)) / Period()};
}

template <typename T>
unsigned ContDataBuffer<T>::SkipAhead(unsigned back, uint64_t ahead) const {
  // Past the ring's length the rows are gone anyway: every copy reads them as missing.
  return static_cast<unsigned>(std::min<uint64_t>(uint64_t{back} + ahead, uint64_t{length} + 1));
}

template <typename T>
typename ContDataBuffer<T>::Planned ContDataBuffer<T>::Plan(unsigned back, unsigned n, bool scale,
                                                            unsigned after) const {
  Planned p;
  p.n = n;
  p.channels = channels;
  p.doScale = scale && adcToMicroVolts != 1.0;
  p.factor = adcToMicroVolts;
  if (n == 0 || after > n) return p;
  const unsigned fromRing = n - after;
  if (capacity == 0 || back >= length || fromRing > back + 1) return p;  // every row missing
  p.pre = RowsUnstored(back, fromRing);
  p.fromRing = fromRing;
  // Window row `pre` is the sample (back - pre) before the newest.
  p.first = Advanced() - 1 - (back - p.pre);
  return p;
}

template <typename T>
template <typename O>
void ContDataBuffer<T>::FillPlanned(const Planned& p, O* const* outs, size_t nOut) {
  const O missing = Convert(kMissing, p.doScale ? p.factor : 1.0);
  for (size_t j = 0; j < nOut; ++j) {
    std::fill(outs[j], outs[j] + p.pre, missing);
    std::fill(outs[j] + std::max(p.pre, p.fromRing), outs[j] + p.n, missing);
  }
}

template <typename T>
void ContDataBuffer<T>::Stage(const Planned& p, size_t from, size_t rows, T* staging) const {
  uint64_t a = p.first + (from - p.pre);
  const uint64_t now = Advanced();
  for (size_t done = 0; done < rows;) {
    // Rows overwritten since the plan: the ring has moved more than its length past them.
    if (now > a + length || capacity == 0) {
      const uint64_t gone = std::min<uint64_t>(rows - done, capacity == 0 ? rows - done : now - length - a);
      std::fill(staging + done * channels, staging + (done + gone) * channels, kMissing);
      done += static_cast<size_t>(gone);
      a += gone;
      continue;
    }
    const size_t pos = static_cast<size_t>(a % length) * channels;
    const size_t run = std::min<size_t>(rows - done, (capacity - pos) / channels);
    std::memcpy(staging + done * channels, data + pos, run * channels * sizeof(T));
    done += run;
    a += run;
  }
}

template <typename T>
template <typename O>
void ContDataBuffer<T>::ConvertStaged(const Planned& p, const T* staging, size_t from, size_t rows,
                                      const unsigned* chans, O* const* outs, size_t nOut, bool streamed) {
  CopySegment(staging, p.channels, rows, chans, outs, nOut, from, p.doScale, p.factor, streamed);
}

template <typename T>
unsigned ContDataBuffer<T>::AddTimeSample(const T* values, unsigned time) {
  if (!values) return 0;
  if (NotNewer(time, lastTime)) return lastTime;
  if (T* slot = ClaimSlot(time)) std::memcpy(slot, values, static_cast<size_t>(channels) * sizeof(T));
  lastTime = time;
  Advance(1);
  return channels;
}

template <typename T>
unsigned ContDataBuffer<T>::AppendPayload(const uint8_t* bytes, unsigned time) {
  if (T* slot = ClaimSlot(time)) LoadLittleEndian(bytes, slot, channels);
  lastTime = time;
  Advance(1);
  return channels;
}

template <typename T>
unsigned ContDataBuffer<T>::PlanFromTop(unsigned* startTime, unsigned count, unsigned* back,
                                        unsigned* after, End end) const {
  const unsigned n = std::min(count, length);
  // The instrument time of the window's first sample, taken modulo the clock's 32 bits as
  // every instrument time is: a window reaching back before the clock's zero starts just
  // below 2^32, its samples there missing.
  if (startTime)
    *startTime = static_cast<unsigned>(end.time + 1 - static_cast<uint64_t>(n) * Period());
  const unsigned owed = static_cast<unsigned>(std::min<uint64_t>(n, end.overdue));
  if (after) *after = owed;
  *back = n > owed ? SkipAhead(n - owed - 1, end.ahead) : 0;
  return n;
}

template <typename T>
bool ContDataBuffer<T>::CountNewer(unsigned time, unsigned* c) const {
  return CountNewer(time, c, OwnEnd().time);
}

template <typename T>
bool ContDataBuffer<T>::CountNewer(unsigned time, unsigned* c, unsigned endTime) const {
  if (static_cast<int32_t>(endTime - time) < 0) {
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "warning: timestamp: %u, %d\n", time, static_cast<int>(endTime));
    return false;
  }
  *c = (endTime - time) / Period();
  if (*c > length) {
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "warning: invalid timestamp\n");
    return false;
  }
  return true;
}

template <typename T>
unsigned ContDataBuffer<T>::PlanByTimeStamp(unsigned time, unsigned count, unsigned* back,
                                            unsigned* after, End end) const {
  *back = 0;
  if (after) *after = 0;
  unsigned c = 0;
  if (!CountNewer(time, &c, end.time)) return 0;
  const unsigned n = std::min(count, c);
  // Of the c samples after `time`, the newest `overdue` lie after the ring's newest sample.
  const unsigned inRing = static_cast<unsigned>(c > end.overdue ? c - end.overdue : 0);
  const unsigned fromRing = std::min(n, inRing);
  if (after) *after = n - fromRing;
  *back = inRing ? SkipAhead(inRing - 1, end.ahead) : 0;
  return n;
}

template <typename T>
void ContDataBuffer<T>::CopyChannels(unsigned back, unsigned n, const unsigned* chans,
                                     float* const* outs, size_t nOut, bool scale,
                                     unsigned after) const {
  CopyChannelsInto(back, n, chans, outs, nOut, scale, after, false);
}

template <typename T>
void ContDataBuffer<T>::CopyChannels(unsigned back, unsigned n, const unsigned* chans,
                                     double* const* outs, size_t nOut, bool scale,
                                     unsigned after, bool streamed) const {
  CopyChannelsInto(back, n, chans, outs, nOut, scale, after, streamed);
}

template <typename T>
template <typename O>
void ContDataBuffer<T>::CopyChannelsInto(unsigned back, unsigned n, const unsigned* chans,
                                         O* const* outs, size_t nOut, bool scale,
                                         unsigned after, bool streamed) const {
  if (n == 0 || nOut == 0 || after > n) return;
  const bool doScale = scale && adcToMicroVolts != 1.0;
  const unsigned fromRing = n - after;
  // Rows after the newest sample: owed by a stream that stopped or has not started.
  FillWindows(outs, nOut, fromRing, after, doScale);
  if (fromRing == 0) return;
  if (capacity == 0 || back >= length || fromRing > back + 1) {
    FillWindows(outs, nOut, 0, fromRing, doScale);
    return;
  }
  // Rows no sample reached since the ring was made or restarted.
  const unsigned pre = RowsUnstored(back, fromRing);
  FillWindows(outs, nOut, 0, pre, doScale);
  size_t pos = PositionOf(back - pre);
  size_t done = pre;
  while (done < fromRing) {
    const size_t rows = std::min<size_t>(fromRing - done, (capacity - pos) / channels);
    CopySegment(data + pos, channels, rows, chans, outs, nOut, done, doScale,
                adcToMicroVolts, streamed);
    done += rows;
    pos = (pos + rows * channels) % capacity;
  }
}

template <typename T>
void ContDataBuffer<T>::CopyRows(unsigned back, unsigned n, float* out, bool scale) const {
  if (capacity == 0 || n == 0 || back >= length || n > back + 1) return;
  const bool doScale = scale && adcToMicroVolts != 1.0;
  const unsigned pre = RowsUnstored(back, n);
  if (pre)
    std::fill(out, out + static_cast<size_t>(pre) * channels, Convert(kMissing, doScale ? adcToMicroVolts : 1.0));
  size_t pos = PositionOf(back - pre);
  size_t done = pre;
  while (done < n) {
    const size_t rows = std::min<size_t>(n - done, (capacity - pos) / channels);
    ConvertSpan(data + pos, out + done * channels, rows * channels, doScale,
                adcToMicroVolts);
    done += rows;
    pos = (pos + rows * channels) % capacity;
  }
}

template <typename T>
unsigned ContDataBuffer<T>::GetDataFromTop(unsigned* startTime, float* out, unsigned channel,
                                           unsigned count, bool scale) const {
  unsigned back = 0;
  unsigned after = 0;
  const unsigned n = PlanFromTop(startTime, count, &back, &after, OwnEnd());
  // A channel the stream does not have is not read: its window is empty.
  if (n == 0 || !HasChannel(channel) || !out) return 0;
  CopyChannels(back, n, &channel, &out, 1, scale, after);
  return n;
}

template <typename T>
unsigned ContDataBuffer<T>::GetDataByTimeStamp(float* out, unsigned time, unsigned channel,
                                               unsigned count, bool scale) const {
  unsigned back = 0;
  unsigned after = 0;
  const unsigned n = PlanByTimeStamp(time, count, &back, &after, OwnEnd());
  if (n == 0 || !HasChannel(channel) || !out) return 0;
  CopyChannels(back, n, &channel, &out, 1, scale, after);
  return n;
}

template <typename T>
unsigned ContDataBuffer<T>::GetAllData(unsigned* startTime, float* out, unsigned* channels_,
                                       unsigned count, bool scale) const {
  const unsigned n = std::min(count, length);
  if (startTime)
    *startTime = static_cast<unsigned>(lastTime - static_cast<uint64_t>(n) * Period());
  if (channels_) *channels_ = channels;
  if (n == 0 || !out) return 0;
  CopyRows(n - 1, n, out, scale);
  return n;
}

template <typename T>
unsigned ContDataBuffer<T>::GetAllDataByTimeStamp(float* out, unsigned* channels_, unsigned time,
                                                  unsigned count, bool scale) const {
  unsigned c = 0;
  if (!CountNewer(time, &c)) return 0;
  if (channels_) *channels_ = channels;
  const unsigned n = std::min(count, c);
  if (n == 0 || !out) return 0;
  // Scaled like its by-count twin, so the flag means the same in both module reads.
  CopyRows(c - 1, n, out, scale);
  return n;
}

template class ContDataBuffer<short>;
template class ContDataBuffer<float>;
template void ContDataBuffer<short>::FillPlanned(const Planned&, float* const*, size_t);
template void ContDataBuffer<short>::FillPlanned(const Planned&, double* const*, size_t);
template void ContDataBuffer<float>::FillPlanned(const Planned&, float* const*, size_t);
template void ContDataBuffer<float>::FillPlanned(const Planned&, double* const*, size_t);
template void ContDataBuffer<short>::ConvertStaged(const Planned&, const short*, size_t, size_t, const unsigned*,
                                                   float* const*, size_t, bool);
template void ContDataBuffer<short>::ConvertStaged(const Planned&, const short*, size_t, size_t, const unsigned*,
                                                   double* const*, size_t, bool);
template void ContDataBuffer<float>::ConvertStaged(const Planned&, const float*, size_t, size_t, const unsigned*,
                                                   float* const*, size_t, bool);
template void ContDataBuffer<float>::ConvertStaged(const Planned&, const float*, size_t, size_t, const unsigned*,
                                                   double* const*, size_t, bool);
