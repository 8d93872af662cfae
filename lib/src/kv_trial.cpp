// kivolib's recording trial control: read and change a Lorvel operator's recording trial
// descriptor.
#include <cstring>
#include <string>
#include <vector>

#include "LibFrame.h"
#include "kivolib/Commands.h"
#include "kivolib.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoRecordingTrialDescriptor.h"

namespace {

using Descriptor = std::vector<uint8_t>;
using kivo::KivoRecordingTrialDescriptor;
using kv::TrialResult;

// The filebase length limit handed to SetTrialFileBase.
constexpr size_t kFileBaseChars = 511;

// A null pointer leaves that descriptor field unchanged. An operatorId of 0 means the first
// operator found.
struct TrialInput {
  unsigned operatorId = 0;
  const char* status = nullptr;
  const char* filebase = nullptr;
  const int* stopTime = nullptr;
  const int* autoIncrement = nullptr;
  const int* incrementNumber = nullptr;
  // Only when some field is to be changed is the descriptor sent back. Otherwise the call is a
  // pure read.
  bool Any() const {
    return status != nullptr || filebase != nullptr || stopTime != nullptr || autoIncrement != nullptr ||
           incrementNumber != nullptr;
  }
};

// The two sizes are passed with their buffers to PutText. A null integer pointer skips that value.
struct TrialOutput {
  char* status = nullptr;
  int statusSize = 0;
  char* filebase = nullptr;
  int filebaseSize = 0;
  int* stopTime = nullptr;
  int* autoIncrement = nullptr;
  int* incrementNumber = nullptr;
};

// The call resolves the operator, fetches its descriptor, applies the requested changes, sends the
// descriptor if anything changed, and then decodes the local descriptor into the outputs. The
// outputs therefore show the values as requested and sent, without a fresh fetch. The result is a
// TrialResult cast to int.
int Trial(KivoCache&, const TrialInput& in, const TrialOutput& out) {
  unsigned id = in.operatorId;
  // Only the operator named is read and changed: one that is not there is not found.
  if (id == 0 ? (id = kv::FirstOperator()) == 0 : !kv::OperatorPresent(id)) {
    // The requested id is logged, so a failed search for the first operator reports operator 0.
    kv::FailQuietly(KV_ERR_NOT_FOUND, "operator %u not found", in.operatorId);
    return static_cast<int>(TrialResult::kNoOperator);
  }
  Descriptor d;
  if (kv::FetchTrial(id, &d) != TrialResult::kDone) return static_cast<int>(TrialResult::kNoAnswer);

  if (in.status != nullptr) {
    // The status text is validated before any field is applied, so an invalid status returns
    // before anything is sent.
    if (!kv::TrialStatusTextValid(in.status)) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "invalid recording status %s", in.status);
      return static_cast<int>(TrialResult::kBadStatusText);
    }
    kv::RequestTrialStatus(&d, in.status);
  }
  if (in.filebase != nullptr) kv::SetTrialFileBase(&d, in.filebase, kFileBaseChars);
  if (in.stopTime != nullptr) kv::SetTrialStopTime(&d, static_cast<uint32_t>(*in.stopTime));
  if (in.autoIncrement != nullptr) kv::SetTrialAutoIncrement(&d, static_cast<uint32_t>(*in.autoIncrement));
  if (in.incrementNumber != nullptr) kv::SetTrialIncrementNumber(&d, static_cast<uint32_t>(*in.incrementNumber));
  if (in.Any() && kv::SendTrial(id, &d, true) != TrialResult::kDone) return static_cast<int>(TrialResult::kNoAnswer);

  // The state is read from the local descriptor d, the one with the changes applied.
  const kv::TrialState state = kv::ReadTrial(d);
  if (state.status == nullptr) {
    kv::FailQuietly(KV_ERR_INTERNAL, "invalid recording code %u", state.code);
    return static_cast<int>(TrialResult::kBadStatusCode);
  }
  kv::PutText(out.status, out.statusSize, state.status);
  kv::PutText(out.filebase, out.filebaseSize, state.fileBase.c_str());
  if (out.stopTime != nullptr) *out.stopTime = static_cast<int>(state.stopTime);
  if (out.autoIncrement != nullptr) *out.autoIncrement = static_cast<int>(state.autoIncrement);
  if (out.incrementNumber != nullptr) *out.incrementNumber = static_cast<int>(state.incrementNumber);
  return static_cast<int>(TrialResult::kDone);
}

}  // namespace

extern "C" {

int kv_trial(unsigned operatorId, const char* status, const char* filebase, const int* stopTime,
             const int* autoIncrement, const int* incrementNumber, char* statusOut, int statusSize,
             char* filebaseOut, int filebaseSize, int* stopTimeOut, int* autoIncrementOut,
             int* incrementNumberOut) {
  // The flat arguments are copied into the two records so that both entry points share Trial.
  return kv::Guarded("kv_trial", [&](KivoCache& cache) {
    TrialInput in;
    in.operatorId = operatorId;
    in.status = status;
    in.filebase = filebase;
    in.stopTime = stopTime;
    in.autoIncrement = autoIncrement;
    in.incrementNumber = incrementNumber;
    TrialOutput out;
    out.status = statusOut;
    out.statusSize = statusSize;
    out.filebase = filebaseOut;
    out.filebaseSize = filebaseSize;
    out.stopTime = stopTimeOut;
    out.autoIncrement = autoIncrementOut;
    out.incrementNumber = incrementNumberOut;
    return Trial(cache, in, out);
  });
}

int kv_trial2(kv_trial_info* out, const kv_trial_info* in) {
  // Errors from this entry point are reported under the name kv_trial.
  return kv::Guarded("kv_trial", [&](KivoCache& cache) {
    TrialInput i;
    // A null in reads the first operator's descriptor and changes nothing.
    if (in != nullptr) {
      i.operatorId = in->operatorId;
      i.status = in->status;
      i.filebase = in->filebase;
      i.stopTime = in->stopTime;
      i.autoIncrement = in->autoIncrement;
      i.incrementNumber = in->incrementNumber;
    }
    TrialOutput o;
    // A null out writes nothing back, though the changes are still applied.
    if (out != nullptr) {
      // The output record's text fields are the caller's buffers.
      o.status = const_cast<char*>(out->status);
      o.statusSize = out->statusSize;
      o.filebase = const_cast<char*>(out->filebase);
      o.filebaseSize = out->filebaseSize;
      o.stopTime = out->stopTime;
      o.autoIncrement = out->autoIncrement;
      o.incrementNumber = out->incrementNumber;
    }
    return Trial(cache, i, o);
  });
}

}  // extern "C"
