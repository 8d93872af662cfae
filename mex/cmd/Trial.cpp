// 'trial' and 'addoper': a Lorvel operator's recording trial descriptor (start, pause and
// stop a recording, file name base, stop time, file numbering), and the operators the TCP
// link reaches.
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoPacket.h"

namespace KivoMexFcn {

namespace {

constexpr size_t kTextBytes = 10240;
// The descriptor's field holds 767 characters and the terminating zero.
constexpr size_t kFileBaseChars = 767;
constexpr unsigned kMaxOperators = 128;

bool Given(int nrhs, const mxArray* prhs[], int i) { return i < nrhs && !mxIsEmpty(prhs[i]); }

// The numbers of the form (stop time, auto increment, increment number, operator) are
// numbers: a text or a struct there is refused before anything is looked up or sent, never
// read as character codes ('5' is not 53).
void RequireTrialNumbers(int nrhs, const mxArray* prhs[]) {
  for (int i = 3; i < nrhs && i <= 6; ++i)
    if (Given(nrhs, prhs, i))
      RequireNumbers(prhs[i], "usage: kivomex('trial', status, filebase, stop_time, auto_incr, incr_num, operator)");
}

mxArray* DescriptorStruct(const std::vector<uint8_t>& d) {
  const kv::TrialState state = kv::ReadTrial(d);
  if (state.status == nullptr) RaiseF(ErrId::kInternal, "Recieved invalid recording code: [%u]", state.code);
  static const char* kFields[] = {"status", "filebase", "auto_incr", "stop_time", "incr_num"};
  mxArray* out = mxCreateStructMatrix(1, 1, 5, kFields);
  mxSetField(out, 0, "status", mxCreateString(state.status));
  mxSetField(out, 0, "filebase", mxCreateString(state.fileBase.c_str()));
  mxSetField(out, 0, "auto_incr", DoubleScalar(state.autoIncrement));
  mxSetField(out, 0, "stop_time", DoubleScalar(state.stopTime));
  mxSetField(out, 0, "incr_num", DoubleScalar(state.incrementNumber));
  return out;
}

}  // namespace

void Trial(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  RequireTrialNumbers(nrhs, prhs);
  // An operator number past the 32-bit range names no operator (2^32 must not wrap to 0,
  // the top operator).
  const double asked = nrhs == 7 ? mxGetScalar(prhs[6]) : 0.0;
  unsigned oper = asked >= 4294967296.0 ? UINT32_MAX : TruncToUint32Wrap(asked);
  if (oper == 0) oper = kv::TopOperator();
  if (oper == 0) Raise(ErrId::kNotFound, "No Lorvel operators found\n");
  // Only the operator asked for is read and changed: one that is not there is not found,
  // never answered for by another.
  if (!kv::HaveOperator(kivo::kTrialDescriptorProcessor) || !kv::OperatorPresent(oper))
    Raise(ErrId::kNotFound, "could not find operator");

  std::vector<uint8_t> d;
  if (kv::FetchTrial(oper, &d) != kv::TrialResult::kDone)
    Raise(ErrId::kTimeout, "Could not get the Trial Descriptor from the Operator. Try again.\n");

  bool changed = false;
  if (Given(nrhs, prhs, 1)) {
    std::string wanted;
    if (ReadString(prhs[1], kTextBytes, &wanted) != 0) Raise(ErrId::kBadArgument, "invalid status string");
    if (!kv::TrialStatusTextValid(wanted)) Raise(ErrId::kBadArgument, "status must be \"recording\", \"stopped\", or \"paused\"");
    kv::RequestTrialStatus(&d, wanted);
    changed = true;
  }
  if (Given(nrhs, prhs, 2)) {
    std::string base;
    if (ReadString(prhs[2], kTextBytes, &base) != 0) Raise(ErrId::kBadArgument, "invalid file path base");
    kv::SetTrialFileBase(&d, base, kFileBaseChars);
    changed = true;
  }
  if (Given(nrhs, prhs, 3)) {
    kv::SetTrialStopTime(&d, TruncToUint32Wrap(mxGetScalar(prhs[3])));
    changed = true;
  }
  if (Given(nrhs, prhs, 4)) {
    kv::SetTrialAutoIncrement(&d, mxGetScalar(prhs[4]) != 0.0 ? 1 : 0);
    changed = true;
  }
  if (Given(nrhs, prhs, 5)) {
    kv::SetTrialIncrementNumber(&d, TruncToUint32Wrap(mxGetScalar(prhs[5])));
    changed = true;
  }
  if (changed && kv::SendTrial(oper, &d, false) != kv::TrialResult::kDone)
    Raise(ErrId::kTimeout, "Could not set the Trial Desccriptor on the Operator. Try again.\n");
  SetOutput(nlhs, plhs, 0, DescriptorStruct(d));
}

void AddOper(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs > 1 && !mxIsEmpty(prhs[1])) RequireNumbers(prhs[1], "usage: kivomex('addoper' [, operator id])");
  if (!kv::TcpLink()) Raise(ErrId::kRefused, "addoper is only valid for TCP networks");
  if (nrhs > 1 && !kv::AddOperator(TruncToUint32Wrap(mxGetScalar(prhs[1])))) Raise(ErrId::kNotFound, "failed to find operator");
  const std::vector<unsigned> ids = kv::ConnectedOperators(kMaxOperators);
  mxArray* row = mxCreateDoubleMatrix(1, ids.size(), mxREAL);
  double* out = mxGetPr(row);
  for (size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
  SetOutput(nlhs, plhs, 0, row);
}

}  // namespace KivoMexFcn
