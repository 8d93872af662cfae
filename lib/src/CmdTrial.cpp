// The command layer's recording trials: one exchange of operator trial descriptors, one
// wait and one status table for kv_trial and the plug-in's 'trial'.
#include <algorithm>
#include <chrono>
#include <thread>

#include "LibFrame.h"
#include "Writes.h"
#include "connection/KivoSendAndRecv.h"
#include "kivolib/Commands.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoRecordingTrialDescriptor.h"

namespace kv {

namespace {

using Descriptor = std::vector<uint8_t>;
using kivo::KivoRecordingTrialDescriptor;

constexpr auto kCheckPeriod = std::chrono::milliseconds(50);
constexpr int kChecks = 41;  // 2 s after the first check

kivo::ByteView View(const Descriptor& d) { return kivo::ByteView(d.data(), d.size()); }

void Replace(Descriptor* d, const std::optional<Descriptor>& changed) {
  if (changed) *d = *changed;
}

// On the TCP link an operator is reached through its own connection: one the cache knows of
// but that is not connected yet is connected first.
void Reach(unsigned id) {
  if (Network::OperNetwork::OpenTCPLink() == nullptr) return;
  for (unsigned n : Network::OperNetwork::ConnectedOperators())
    if (n == id) return;
  Network::OperNetwork::ConnectOperator(id);
}

// On the TCP link, operators whose application ended or restarted are connected again.
void ReachClosed() {
  for (unsigned n : Network::OperNetwork::ClosedOperators()) Network::OperNetwork::ConnectOperator(n);
}

// Operators answer from the trial-descriptor processor, whatever their own id. Where the
// link knows who sent an answer (the operator's own connection on the TCP link, its own
// address on the UDP link) the cache files it under the sender's id too and pairs it with
// the request it answers (operators answer in order), and the exchange takes the answer
// to its own request, as soon as it lands: never another operator's, nor this operator's
// answer to an earlier request. Operators that cannot be told apart (on the UDP link, those that share the
// instrument's address) are read where every answer lands, after a first pause that no
// filing cuts short: an answer that another operator sent, or that this one sent to an
// earlier request, may land just after the reset. Either way the stored answer is dropped
// before the request so that only a fresh one counts.
TrialResult Exchange(unsigned id, const Descriptor* send, bool askAgain, Descriptor* out) {
  return Answer(TrialResult::kNoAnswer, [&](KivoCache& cache) {
    Reach(id);
    const bool bySender = Network::OperNetwork::AnswersKnownBySender(id);
    const unsigned at = bySender ? id : kivo::kTrialDescriptorProcessor;
    cache.ResetTrialDescriptor(at);
    bool sent = true;
    uint64_t ticket = 0;  // the request whose answer is taken
    if (send != nullptr) {
      sent = SendTrialDesc(send->data(), id, &ticket) != 0;
      if (askAgain) cache.ResetTrialDescriptor(at);
    }
    if (sent && (send == nullptr || askAgain)) sent = SendTrialDesc(nullptr, id, &ticket) != 0;
    if (!sent) {  // the client takes operators 128 to 254 only
      FailQuietly(KV_ERR_NOT_FOUND, "operator %u cannot be addressed", id);
      return TrialResult::kNoAnswer;
    }
    // Checked at once, then when the receive thread files something (and at least every
    // check period), within the same budget. A close, or the host interrupting the command,
    // ends the wait.
    const bool paired = bySender && ticket != 0;
    const auto take = [&] {
      Descriptor answer = paired ? cache.TrialAnswerTo(id, ticket) : cache.GetTrialDescriptor(at);
      if (answer.size() != KivoRecordingTrialDescriptor::kLength) return false;
      *out = std::move(answer);
      return true;
    };
    FilingSignal& filings = cache.Filings();
    FilingSignal::Waiter waiter(filings);
    const auto deadline = FilingSignal::Clock::now() + (kChecks - 1) * kCheckPeriod;
    for (int pause = 0;; ++pause) {
      waiter.Mark();
      if (take()) return TrialResult::kDone;
      const auto now = FilingSignal::Clock::now();
      if (filings.Closed() || now >= deadline || kivo::HostInterrupted()) break;
      const auto until = std::min(deadline, now + kCheckPeriod);
      if (pause == 0 && !bySender) {
        waiter.SleepUnlessClosed(until);
      } else {
        waiter.SleepUntil(until);
      }
    }
    if (filings.Closed()) {
      NoteClosed();
      return TrialResult::kNoAnswer;
    }
    if (Interrupted()) return TrialResult::kNoAnswer;
    FailQuietly(KV_ERR_TIMEOUT, "operator %u did not answer with its trial descriptor", id);
    return TrialResult::kNoAnswer;
  });
}

}  // namespace

unsigned TopOperator() {
  return Answer(0u, [](KivoCache&) {
    ReachClosed();
    const KivoSendAndRecv query;
    const unsigned top = query.GetTopOperator();
    if (query.Interrupted()) NoteInterrupted();
    return top;
  });
}

bool OperatorPresent(unsigned id) {
  return Answer(false, [&](KivoCache&) {
    if (Network::OperNetwork::OpenTCPLink() != nullptr) {
      Reach(id);
      const std::vector<unsigned> live = Network::OperNetwork::ConnectedOperators();
      return std::find(live.begin(), live.end(), id) != live.end();
    }
    const KivoSendAndRecv query;
    const bool present = query.QueryOperator(id);
    if (query.Interrupted()) NoteInterrupted();
    return present;
  });
}

bool HaveOperator(unsigned id) {
  return Answer(false, [&](KivoCache& cache) { return cache.IsOperator(id); });
}

unsigned FirstOperator() {
  return Answer(0u, [](KivoCache& cache) {
    unsigned first = 0;
    return cache.GetOperators(&first, 1) == 0 ? 0u : first;
  });
}

bool AddOperator(unsigned id) {
  return Answer(false, [&](KivoCache&) { return KivoSendAndRecv().AddOperator(id); });
}

std::vector<unsigned> ConnectedOperators(unsigned max) {
  return Answer(std::vector<unsigned>(), [&](KivoCache&) {
    ReachClosed();
    std::vector<unsigned> ids(max);
    const unsigned n = max == 0 ? 0 : KivoSendAndRecv().GetOperators(ids.data(), max);
    ids.resize(std::min(n, max));
    return ids;
  });
}

TrialResult FetchTrial(unsigned id, Descriptor* descriptor) { return Exchange(id, nullptr, false, descriptor); }

TrialResult SendTrial(unsigned id, Descriptor* descriptor, bool askAgain) {
  const Descriptor sent = *descriptor;
  return Exchange(id, &sent, askAgain, descriptor);
}

bool TrialStatusTextValid(const std::string& text) {
  return text == "recording" || text == "stopped" || text == "paused";
}

void RequestTrialStatus(Descriptor* d, const std::string& text) {
  const uint32_t current = KivoRecordingTrialDescriptor(View(*d)).status().value_or(0);
  uint32_t next = current;
  if (current == kivo::kRecordingStopped && text == "recording") next = kivo::kRecordingStartRequested;
  if (current == kivo::kRecordingRecording && text == "stopped") next = kivo::kRecordingStopRequested;
  if (current == kivo::kRecordingRecording && text == "paused") next = kivo::kRecordingPauseRequested;
  if (current == kivo::kRecordingPaused && text == "stopped") next = kivo::kRecordingStopRequested;
  if (current == kivo::kRecordingPaused && text == "paused") next = kivo::kRecordingUnpauseRequested;
  if (next == kivo::kRecordingStartRequested)
    Replace(d, KivoRecordingTrialDescriptor::WithStartRequest(View(*d)));
  else if (next != current)
    Replace(d, KivoRecordingTrialDescriptor::WithStatus(View(*d), next));
}

void SetTrialFileBase(Descriptor* d, const std::string& base, size_t maxChars) {
  Replace(d, KivoRecordingTrialDescriptor::WithFileNameBase(View(*d), base, maxChars));
}
void SetTrialStopTime(Descriptor* d, uint32_t v) { Replace(d, KivoRecordingTrialDescriptor::WithAutoStopTime(View(*d), v)); }
void SetTrialAutoIncrement(Descriptor* d, uint32_t v) {
  Replace(d, KivoRecordingTrialDescriptor::WithAutoIncrement(View(*d), v));
}
void SetTrialIncrementNumber(Descriptor* d, uint32_t v) {
  Replace(d, KivoRecordingTrialDescriptor::WithIncrementNumber(View(*d), v));
}

TrialState ReadTrial(const Descriptor& d) {
  const KivoRecordingTrialDescriptor desc(View(d));
  TrialState s;
  s.code = desc.status().value_or(0);
  s.status = desc.StatusText();
  s.fileBase = desc.fileNameBase();
  s.stopTime = desc.autoStopTime().value_or(0);
  s.autoIncrement = desc.autoIncrement().value_or(0);
  s.incrementNumber = desc.incrementNumber().value_or(0);
  return s;
}

}  // namespace kv
