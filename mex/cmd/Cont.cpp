// 'cont' and 'cont-adc': windows of continuous samples, one row per electrode.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
// What a row shows past the samples its own electrode delivered (electrodes of different
// front ends can deliver fewer than the last electrode for a wanted start time).
constexpr double kNoSample = std::numeric_limits<double>::quiet_NaN();

// Rows of `windows` (n rows of `stride` floats, row i valid up to delivered[i]) into the
// column-major n x m matrix `out`, a band of rows at a time so that every column's share
// of the band is written as one piece.
void StoreColumnMajor(const float* windows, size_t n, size_t stride, size_t m,
                      const std::vector<unsigned>& delivered, double* out) {
  constexpr size_t kBand = 8;
  for (size_t i0 = 0; i0 < n; i0 += kBand) {
    const size_t rows = std::min(kBand, n - i0);
    const float* row[kBand];
    size_t whole = m;  // columns that every row of the band delivered
    for (size_t r = 0; r < rows; ++r) {
      row[r] = windows + (i0 + r) * stride;
      whole = std::min<size_t>(whole, delivered[i0 + r]);
    }
    double* col = out + i0;
    size_t k = 0;
    if (rows == kBand) {
      for (; k < whole; ++k, col += n)
        for (size_t r = 0; r < kBand; ++r) col[r] = static_cast<double>(row[r][k]);
    } else {
      for (; k < whole; ++k, col += n)
        for (size_t r = 0; r < rows; ++r) col[r] = static_cast<double>(row[r][k]);
    }
    for (; k < m; ++k, col += n)
      for (size_t r = 0; r < rows; ++r)
        col[r] = k < delivered[i0 + r] ? static_cast<double>(row[r][k]) : kNoSample;
  }
}
}  // namespace

void Cont(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], bool scale) {
  static const char kUsage[] =
      "usage: kivomex('cont', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])";
  if (nrhs <= 3) Raise(ErrId::kUsage, kUsage);
  RequireNumbers(prhs[1], kUsage);
  RequireNumbers(prhs[2], kUsage);
  // The wanted time may be the uint32 t0 an earlier read returned.
  if (nrhs == 5) RequireTime(prhs[4], kUsage);

  const std::vector<unsigned> ids = KnownElectrodeIds(prhs[1]);
  const double duration = DurationMs(prhs[2], "duration");
  std::string name;
  if (ReadString(prhs[3], 128, &name) != 0) Raise(ErrId::kBadArgument, "invalid stream string provided for stream_type");
  const unsigned wanted = nrhs == 5 ? InstrumentTimeOf(prhs[4]) : 0u;

  const size_t n = ids.size();
  if (n == 0) {
    SetOutput(nlhs, plhs, 0, mxCreateDoubleMatrix(0, 0, mxREAL));
    SetOutput(nlhs, plhs, 1, Uint32Scalar(0));
    return;
  }

  // An event stream has no window, and a window longer than the ring is never there: both
  // refused rather than answered with fewer samples than asked for.
  const kv::StreamShape shape = kv::ContStreamShape(ids[0], name);
  if (shape.found && !shape.continuous)
    RaiseF(ErrId::kNotFound,
           "stream '%s' is a %s stream, not a continuous one: 'cont' reads continuous streams (waveforms: "
           "'spike', 'stimdata'; digital events: 'digin')",
           name.c_str(), shape.kind.c_str());
  if (shape.found && shape.period > 0 && std::trunc(duration * 30.0 / shape.period) > static_cast<double>(shape.mostSamples))
    RaiseF(ErrId::kBadArgument, "duration %g ms is longer than the %g ms of stream '%s' that the plug-in keeps",
           duration, static_cast<double>(shape.mostSamples) * shape.period / 30.0, name.c_str());

  // One batched read: every row of the window holds the same instrument times.
  kv::ContWindows w;
  switch (kv::ReadContWindows(ids, name, duration, wanted, scale, &w)) {
    case kv::ContResult::kOk: break;
    case kv::ContResult::kNoStream: Raise(ErrId::kNotFound, "invalid stream type.  Streams may be found with 'signal' command");
    case kv::ContResult::kNoStreamForElectrode:
      RaiseF(ErrId::kNotFound, "invalid stream type for elec: %d", static_cast<int>(ids[w.failedIndex] + 1u));
  }

  const size_t s = w.samples;
  const size_t m = w.last > 0 ? std::min(static_cast<size_t>(w.last), s) : 0;
  mxArray* matrix = mxCreateDoubleMatrix(n, m, mxREAL);
  if (m > 0) StoreColumnMajor(w.data.data(), n, s, m, w.delivered, mxGetPr(matrix));
  SetOutput(nlhs, plhs, 0, matrix);
  SetOutput(nlhs, plhs, 1, Uint32Scalar(w.time));
}

}  // namespace KivoMexFcn
