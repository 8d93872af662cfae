// 'cont' and 'cont-adc': windows of continuous samples, one row per electrode.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cache/ModuleData.h"
#include "connection/OperNetwork.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoStreamDescriptors.h"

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
  if (nrhs <= 3)
    Raise("usage: kivomex('cont', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])");
  KivoCache& cache = *Network::OperNetwork::gKivoCache;

  const std::vector<unsigned> ids = KnownElectrodeIds(prhs[1]);
  const double duration = ScalarOf(prhs[2]);
  std::string name;
  if (ReadString(prhs[3], 128, &name) != 0) Raise("invalid stream string provided for stream_type");
  const unsigned wanted = nrhs == 5 ? TruncToUint32Wrap(ScalarOf(prhs[4])) : 0u;

  const size_t n = ids.size();
  if (n == 0) {
    SetOutput(nlhs, plhs, 0, mxCreateDoubleMatrix(0, 0, mxREAL));
    SetOutput(nlhs, plhs, 1, Uint32Scalar(0));
    return;
  }

  const CachedProperty firstDesc = cache.GetOutputStreamDesc(static_cast<int>(ids[0]), name.c_str());
  const kivo::KivoOutputStreamDesc first(firstDesc);
  if (first.Bytes().empty() || first.NotOffered())
    Raise("invalid stream type.  Streams may be found with 'signal' command");

  // Samples per electrode; never more than a sample ring holds.
  const unsigned period = first.samplePeriod().value_or(0);
  size_t s = 0;
  if (period > 0) {
    const double wantedSamples = std::trunc(duration * 30.0 / period);
    const size_t most = ModuleData::kContRingTicks / period;
    if (wantedSamples > 0) s = wantedSamples >= static_cast<double>(most) ? most : static_cast<size_t>(wantedSamples);
  }

  const bool status = name == "HW Status";
  std::unique_ptr<float[]> windows(new float[n * s + 1]);
  std::vector<unsigned> delivered(n, 0);
  unsigned time = 0;
  int last = 0;
  for (size_t i = 0; i < n; ++i) {
    int module = -1;
    int stream = -1;
    const CachedProperty stored = cache.GetOutputStreamDesc(static_cast<int>(ids[i]), name.c_str(), &module, &stream);
    const kivo::KivoOutputStreamDesc desc(stored);
    if (desc.Bytes().empty() || desc.NotOffered())
      RaiseF("invalid stream type for elec: %d", static_cast<int>(ids[i] + 1u));
    float* row = windows.get() + i * s;
    if (status) {
      std::fill(row, row + s, 0.0f);
      const unsigned id = ids[i];
      last = cache.GetContDataStatus(&time, row, static_cast<unsigned>(s), &id, 1, wanted);
    } else {
      last = cache.GetContData(&time, row, static_cast<unsigned>(s), ids[i], static_cast<unsigned>(module),
                               stream, wanted, scale);
    }
    delivered[i] = last > 0 ? std::min(static_cast<unsigned>(last), static_cast<unsigned>(s)) : 0u;
  }

  const size_t m = last > 0 ? std::min(static_cast<size_t>(last), s) : 0;
  mxArray* matrix = mxCreateDoubleMatrix(n, m, mxREAL);
  if (m > 0) StoreColumnMajor(windows.get(), n, s, m, delivered, mxGetPr(matrix));
  windows.reset();
  SetOutput(nlhs, plhs, 0, matrix);
  SetOutput(nlhs, plhs, 1, Uint32Scalar(time));
}

}  // namespace KivoMexFcn
