// 'trial' and 'addoper': a Lorvel operator's recording trial descriptor (start, pause and
// stop a recording, file name base, stop time, file numbering), and the operators the TCP
// link reaches.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoRecordingTrialDescriptor.h"

namespace Oper = Network::OperNetwork;

namespace KivoMexFcn {

namespace {

using Desc = kivo::KivoRecordingTrialDescriptor;
constexpr size_t kStopTime = 16, kAutoIncrement = 32, kIncrementNumber = 36, kStatus = 50, kStartWord = 62;
constexpr size_t kTextBytes = 10240;

enum : uint32_t { kStopped = 1, kRecording = 2, kPaused = 3, kStopRequested = 4, kStartRequested = 5,
                  kPauseRequested = 6, kUnpauseRequested = 7 };

uint32_t Get32(const uint8_t* d, size_t off) {
  return static_cast<uint32_t>(d[off]) | static_cast<uint32_t>(d[off + 1]) << 8 |
         static_cast<uint32_t>(d[off + 2]) << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}
void Put32(uint8_t* d, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Given(int nrhs, const mxArray* prhs[], int i) { return i < nrhs && !mxIsEmpty(prhs[i]); }

// The new status code for a requested status; the others leave it as it is.
uint32_t RequestStatus(uint32_t current, const std::string& wanted, uint8_t* d) {
  if (wanted == "recording" && current == kStopped) {
    Put32(d, kStartWord, 0);
    return kStartRequested;
  }
  if (wanted == "stopped" && (current == kRecording || current == kPaused)) return kStopRequested;
  if (wanted == "paused" && current == kRecording) return kPauseRequested;
  if (wanted == "paused" && current == kPaused) return kUnpauseRequested;
  return current;
}

mxArray* DescriptorStruct(const uint8_t* d) {
  const uint32_t status = Get32(d, kStatus);
  const char* text = kivo::KivoRecordingStatusText(status);
  if (text == nullptr) RaiseF("Recieved invalid recording code: [%u]", status);
  static const char* kFields[] = {"status", "filebase", "auto_incr", "stop_time", "incr_num"};
  mxArray* out = mxCreateStructMatrix(1, 1, 5, kFields);
  const char* name = reinterpret_cast<const char*>(d + Desc::kFileNameOffset);
  mxSetField(out, 0, "status", mxCreateString(text));
  mxSetField(out, 0, "filebase", mxCreateString(std::string(name, strnlen(name, Desc::kFileNameBytes)).c_str()));
  mxSetField(out, 0, "auto_incr", DoubleScalar(Get32(d, kAutoIncrement)));
  mxSetField(out, 0, "stop_time", DoubleScalar(Get32(d, kStopTime)));
  mxSetField(out, 0, "incr_num", DoubleScalar(Get32(d, kIncrementNumber)));
  return out;
}

}  // namespace

void Trial(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  KivoSendAndRecv link(Oper::gKivoClient, Oper::gKivoCache, KivoSendAndRecv::kDefaultTimeout);
  unsigned oper = nrhs == 7 ? TruncToUint32Wrap(mxGetScalar(prhs[6])) : 0;
  if (oper == 0) oper = link.GetTopOperator();
  if (oper == 0) Raise("No Lorvel operators found\n");
  if (!Oper::gKivoCache->IsOperator(KivoSendAndRecv::kTrialDescriptorAddress)) Raise("could not find operator");

  std::vector<uint8_t> d(Desc::kLength, 0);
  if (!link.SendTrialDesc(d.data(), nullptr, oper))
    Raise("Could not get the Trial Descriptor from the Operator. Try again.\n");

  bool changed = false;
  if (Given(nrhs, prhs, 1)) {
    std::string wanted;
    if (ReadString(prhs[1], kTextBytes, &wanted) != 0) Raise("invalid status string");
    if (wanted != "recording" && wanted != "stopped" && wanted != "paused")
      Raise("status must be \"recording\", \"stopped\", or \"paused\"");
    Put32(d.data(), kStatus, RequestStatus(Get32(d.data(), kStatus), wanted, d.data()));
    changed = true;
  }
  if (Given(nrhs, prhs, 2)) {
    std::string base;
    if (ReadString(prhs[2], kTextBytes, &base) != 0) Raise("invalid file path base");
    // The field holds 767 characters and the terminating zero; a longer base is cut there.
    std::memset(d.data() + Desc::kFileNameOffset, 0, Desc::kFileNameBytes);
    std::memcpy(d.data() + Desc::kFileNameOffset, base.data(), std::min(base.size(), Desc::kFileNameBytes - 1));
    changed = true;
  }
  if (Given(nrhs, prhs, 3)) {
    Put32(d.data(), kStopTime, TruncToUint32Wrap(mxGetScalar(prhs[3])));
    changed = true;
  }
  if (Given(nrhs, prhs, 4)) {
    Put32(d.data(), kAutoIncrement, mxGetScalar(prhs[4]) != 0.0 ? 1 : 0);
    changed = true;
  }
  if (Given(nrhs, prhs, 5)) {
    Put32(d.data(), kIncrementNumber, TruncToUint32Wrap(mxGetScalar(prhs[5])));
    changed = true;
  }
  if (changed && !link.SendTrialDesc(d.data(), d.data(), oper))
    Raise("Could not set the Trial Desccriptor on the Operator. Try again.\n");
  SetOutput(nlhs, plhs, 0, DescriptorStruct(d.data()));
}

void AddOper(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (gCurrentNetwork.load() != 1) Raise("addoper is only valid for TCP networks");
  KivoSendAndRecv link(Oper::gKivoClient, Oper::gKivoCache, KivoSendAndRecv::kDefaultTimeout);
  if (nrhs > 1 && !link.AddOperator(TruncToUint32Wrap(mxGetScalar(prhs[1])))) Raise("failed to find operator");
  unsigned ids[KivoSendAndRecv::kMaxOperators];
  const unsigned n = std::min(link.GetOperators(ids, KivoSendAndRecv::kMaxOperators), KivoSendAndRecv::kMaxOperators);
  mxArray* row = mxCreateDoubleMatrix(1, n, mxREAL);
  double* out = mxGetPr(row);
  for (unsigned i = 0; i < n; ++i) out[i] = ids[i];
  SetOutput(nlhs, plhs, 0, row);
}

}  // namespace KivoMexFcn
