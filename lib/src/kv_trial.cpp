// kivolib's recording trial control: read and change a Lorvel operator's recording trial
// descriptor.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoRecordingTrialDescriptor.h"

namespace {

using Descriptor = std::vector<uint8_t>;
using kivo::KivoRecordingTrialDescriptor;

constexpr auto kFirstWait = std::chrono::milliseconds(50);
constexpr auto kCheckWait = std::chrono::milliseconds(200);
constexpr int kChecks = 10;
constexpr size_t kFileBaseChars = 511;

enum Result { kDone = 0, kNoOperator = 1, kNoAnswer = 2, kBadStatusText = 3, kBadStatusCode = 4 };

struct TrialInput {
  unsigned operatorId = 0;
  const char* status = nullptr;
  const char* filebase = nullptr;
  const int* stopTime = nullptr;
  const int* autoIncrement = nullptr;
  const int* incrementNumber = nullptr;
  bool Any() const {
    return status != nullptr || filebase != nullptr || stopTime != nullptr || autoIncrement != nullptr ||
           incrementNumber != nullptr;
  }
};

struct TrialOutput {
  char* status = nullptr;
  int statusSize = 0;
  char* filebase = nullptr;
  int filebaseSize = 0;
  int* stopTime = nullptr;
  int* autoIncrement = nullptr;
  int* incrementNumber = nullptr;
};

kivo::ByteView View(const Descriptor& d) { return kivo::ByteView(d.data(), d.size()); }

// Asks the operator for its descriptor (or writes `send` first when given) and waits for
// the answer. Operators answer from the trial-descriptor processor, whatever their own id,
// so the answer is read where it lands; the stored one is dropped first so that only a
// fresh answer counts.
// On the TCP link an operator is reached through its own connection: one the cache knows of
// but that is not connected yet is connected first (as MATLAB's 'addoper' would).
void Reach(unsigned id) {
  if (Network::OperNetwork::OpenTCPLink() == nullptr) return;
  for (unsigned n : Network::OperNetwork::ConnectedOperators())
    if (n == id) return;
  Network::OperNetwork::ConnectOperator(id);
}

bool Fetch(KivoCache& cache, unsigned id, const Descriptor* send, Descriptor& out) {
  Reach(id);
  cache.ResetTrialDescriptor(kivo::kTrialDescriptorProcessor);
  if (send != nullptr) {
    kv::SendTrialDesc(send->data(), id);
    cache.ResetTrialDescriptor(kivo::kTrialDescriptorProcessor);
  }
  kv::SendTrialDesc(nullptr, id);
  // The first wait lets the answers to what was sent before settle (an operator answers a
  // write too, and may repeat an answer); then the answer is taken as soon as it is filed,
  // within the budget of the checks. A close ends either wait.
  WaitEnd end = WaitForFiling(cache.Filings(), kFirstWait, [] { return false; });
  if (end != WaitEnd::Closed) {
    end = WaitForFiling(cache.Filings(), kChecks * kCheckWait, [&] {
      out = cache.GetTrialDescriptor(kivo::kTrialDescriptorProcessor);
      return out.size() == KivoRecordingTrialDescriptor::kLength;
    });
  }
  if (end == WaitEnd::Closed) kv::NoteClosed();
  return end == WaitEnd::Done;
}

// The status code a request asks for from `current`; `current` when nothing changes.
uint32_t Requested(uint32_t current, const std::string& text) {
  if (current == kivo::kRecordingStopped && text == "recording") return kivo::kRecordingStartRequested;
  if (current == kivo::kRecordingRecording && text == "stopped") return kivo::kRecordingStopRequested;
  if (current == kivo::kRecordingRecording && text == "paused") return kivo::kRecordingPauseRequested;
  if (current == kivo::kRecordingPaused && text == "stopped") return kivo::kRecordingStopRequested;
  if (current == kivo::kRecordingPaused && text == "paused") return kivo::kRecordingUnpauseRequested;
  return current;
}

void Replace(Descriptor& d, const std::optional<Descriptor>& changed) {
  if (changed) d = *changed;
}

int Trial(KivoCache& cache, const TrialInput& in, const TrialOutput& out) {
  unsigned id = in.operatorId;
  if (id == 0) {
    unsigned first = 0;
    if (cache.GetOperators(&first, 1) == 0) return kNoOperator;
    id = first;
  } else if (!cache.IsOperator(id)) {
    return kNoOperator;
  }

  Descriptor d;
  if (!Fetch(cache, id, nullptr, d)) return kNoAnswer;

  if (in.status != nullptr) {
    const std::string text(in.status);
    if (text != "recording" && text != "stopped" && text != "paused") return kBadStatusText;
    const uint32_t current = KivoRecordingTrialDescriptor(View(d)).status().value_or(0);
    const uint32_t next = Requested(current, text);
    if (next == kivo::kRecordingStartRequested)
      Replace(d, KivoRecordingTrialDescriptor::WithStartRequest(View(d)));
    else if (next != current)
      Replace(d, KivoRecordingTrialDescriptor::WithStatus(View(d), next));
  }
  if (in.filebase != nullptr)
    Replace(d, KivoRecordingTrialDescriptor::WithFileNameBase(View(d), in.filebase, kFileBaseChars));
  if (in.stopTime != nullptr)
    Replace(d, KivoRecordingTrialDescriptor::WithAutoStopTime(View(d), static_cast<uint32_t>(*in.stopTime)));
  if (in.autoIncrement != nullptr)
    Replace(d, KivoRecordingTrialDescriptor::WithAutoIncrement(View(d), static_cast<uint32_t>(*in.autoIncrement)));
  if (in.incrementNumber != nullptr)
    Replace(d,
            KivoRecordingTrialDescriptor::WithIncrementNumber(View(d), static_cast<uint32_t>(*in.incrementNumber)));

  if (in.Any()) {
    const Descriptor sent = d;
    if (!Fetch(cache, id, &sent, d)) return kNoAnswer;
  }

  const KivoRecordingTrialDescriptor desc(View(d));
  const char* status = desc.StatusText();
  if (status == nullptr) return kBadStatusCode;
  kv::PutText(out.status, out.statusSize, status);
  kv::PutText(out.filebase, out.filebaseSize, desc.fileNameBase().c_str());
  if (out.stopTime != nullptr) *out.stopTime = static_cast<int>(desc.autoStopTime().value_or(0));
  if (out.autoIncrement != nullptr) *out.autoIncrement = static_cast<int>(desc.autoIncrement().value_or(0));
  if (out.incrementNumber != nullptr) *out.incrementNumber = static_cast<int>(desc.incrementNumber().value_or(0));
  return kDone;
}

}  // namespace

extern "C" {

int kv_trial(unsigned operatorId, const char* status, const char* filebase, const int* stopTime,
             const int* autoIncrement, const int* incrementNumber, char* statusOut, int statusSize,
             char* filebaseOut, int filebaseSize, int* stopTimeOut, int* autoIncrementOut,
             int* incrementNumberOut) {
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
  return kv::Guarded("kv_trial", [&](KivoCache& cache) {
    TrialInput i;
    if (in != nullptr) {
      i.operatorId = in->operatorId;
      i.status = in->status;
      i.filebase = in->filebase;
      i.stopTime = in->stopTime;
      i.autoIncrement = in->autoIncrement;
      i.incrementNumber = in->incrementNumber;
    }
    TrialOutput o;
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
