// 'spike' and 'stimdata': spike or stimulation waveform segments per electrode, taken out
// of the cache (each call returns what arrived since the previous one).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "kivomex/StartUpOptions.h"
#include "protocol/KivoDataPackets.h"

namespace KivoMexFcn {

namespace {
struct SegmentRequest {
  bool stim = false;
  std::vector<unsigned> ids;
};

SegmentRequest ReadRequest(int nrhs, const mxArray* prhs[]) {
  std::string command;
  ReadString(prhs[0], 16, &command);
  const char* usage = command == "spike" ? "usage: [count, times, wfs] = kivomex('spike', elec [1-512])"
                                         : "usage: [count, times, wfs] = kivomex('stimdata', elec [1-512])";
  if (nrhs != 2 && nrhs != 3) Raise(ErrId::kUsage, usage);
  RequireNumbers(prhs[1], usage);
  if (nrhs == 3) RequireNumbers(prhs[2], usage);
  SegmentRequest r;
  r.stim = command == "stimdata";
  if (nrhs == 3) r.stim = ScalarOf(prhs[2]) != 0.0;  // NaN counts as not 0
  for (double v : ElectrodeNumbers(prhs[1])) r.ids.push_back(ElectrodeIdFromNumber(v));
  return r;
}

bool WarningsOn() {
  const StartUpOptions* options = AddressedStartUpOptions();
  return options == nullptr || options->warnings;
}
}  // namespace

void SpikeCount(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const SegmentRequest r = ReadRequest(nrhs, prhs);
  // An unknown electrode ends the command with the cache's own message.
  std::vector<uint64_t> counts;
  std::string error;
  if (!kv::ReadSegmentCounts(r.ids, r.stim, &counts, &error)) Raise(LibFailureId(ErrId::kNotFound), error);
  std::vector<double> events(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) events[i] = static_cast<double>(counts[i]);
  SetOutput(nlhs, plhs, 0, DoubleColumn(events));
}

void Spike(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nlhs <= 1) {
    SpikeCount(nlhs, plhs, nrhs, prhs);
    return;
  }
  const SegmentRequest r = ReadRequest(nrhs, prhs);
  std::vector<kv::SegmentBlock> blocks;
  std::string error;
  if (!kv::ReadSegments(r.ids, r.stim, &blocks, &error)) Raise(LibFailureId(ErrId::kNotFound), "Invalid electrode specified.");

  // Four outputs: counts, times, waveforms, units; only those the caller has room for are
  // made.
  const size_t n = blocks.size();
  const int slots = OutputSlots(nlhs);
  mxArray* counts = mxCreateDoubleMatrix(n, 1, mxREAL);
  mxArray* times = mxCreateCellMatrix(n, 1);
  mxArray* waveforms = slots > 2 ? mxCreateCellMatrix(n, 1) : nullptr;
  mxArray* units = slots > 3 ? mxCreateCellMatrix(n, 1) : nullptr;
  double* countOut = mxGetPr(counts);
  const bool warn = WarningsOn();
  std::string lostText;  // every loss of the call, in one warning
  constexpr size_t kSamples = kivo::KivoSegmentDataPacketFixed::kSamples;

  for (size_t i = 0; i < n; ++i) {
    const auto& segments = blocks[i].segments;
    const uint64_t events = blocks[i].events;
    // Lost on the way (the packet counter skipped), and arrived but overwritten in the
    // buffer because more came since the previous read than it keeps: neither is returned.
    const uint64_t overwritten = events > segments.size() ? events - segments.size() : 0;
    const uint64_t lost = blocks[i].lost + overwritten;
    countOut[i] = static_cast<double>(events);
    if (warn && lost != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "%s%" PRIu64 " on electrode %u", lostText.empty() ? "" : ", ", lost,
                    r.ids[i] + 1u);
      lostText += text;
    }
    const size_t m = segments.size();
    mxArray* t = mxCreateDoubleMatrix(1, m, mxREAL);
    double* tp = mxGetPr(t);
    for (size_t j = 0; j < m; ++j) tp[j] = static_cast<double>(segments[j].time());
    mxSetCell(times, i, t);
    if (waveforms) {
      const float factor = kv::SegmentConversion(r.ids[i], r.stim);
      mxArray* w = mxCreateDoubleMatrix(m, kSamples, mxREAL);
      double* wp = mxGetPr(w);
      // Column by column (sample k of every segment), so the matrix is written in order.
      for (size_t k = 0; k < kSamples; ++k, wp += m) {
        const size_t at = kivo::KivoSegmentDataPacketFixed::kWaveformOffset + 2 * k;
        for (size_t j = 0; j < m; ++j) {
          const auto sample = static_cast<int16_t>(kivo::LoadLE16(segments[j].bytes + at));
          wp[j] = static_cast<double>(static_cast<float>(sample) * factor);
        }
      }
      mxSetCell(waveforms, i, w);
    }
    if (units) {
      mxArray* u = mxCreateDoubleMatrix(1, m, mxREAL);
      double* up = mxGetPr(u);
      for (size_t j = 0; j < m; ++j) up[j] = static_cast<double>(segments[j].unit());
      mxSetCell(units, i, u);
    }
  }
  if (!lostText.empty())
    Warn(WarnId::kLostPackets, std::string(r.stim ? "Lost stimulation" : "Lost spike") + " packets: " + lostText);
  SetOutput(nlhs, plhs, 0, counts);
  SetOutput(nlhs, plhs, 1, times);
  SetOutput(nlhs, plhs, 2, waveforms);
  SetOutput(nlhs, plhs, 3, units);
}

}  // namespace KivoMexFcn
