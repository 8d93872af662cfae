#include "connection/KivoSendAndRecv.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "connection/HostPoll.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace {

constexpr size_t kBoolValueOffset = 4;
constexpr size_t kSelectionOffset = 4;

}  // namespace

KivoSendAndRecv::KivoSendAndRecv(KivoClient* client, KivoCache* cache, unsigned timeoutMs)
    : session_(client == nullptr || cache == nullptr ? kivo::CurrentSession() : nullptr),
      client_(client != nullptr ? client : session_ != nullptr ? &session_->Client() : nullptr),
      cache_(cache != nullptr ? cache : session_ != nullptr ? &session_->Cache() : nullptr),
      timeout_(timeoutMs) {}

int KivoSendAndRecv::LinkKind() const { return client_ != nullptr ? client_->Network() : kNoNetwork; }

bool KivoSendAndRecv::Closing() const {
  return (cache_ != nullptr && cache_->Filings().Closed()) || (session_ != nullptr && session_->Closing());
}

void KivoSendAndRecv::Pause(unsigned ms) const {
  if (waiter_ == nullptr) {
    SleepMs(ms);
    return;
  }
  const auto until = FilingSignal::Clock::now() + std::chrono::milliseconds(ms);
  if (settleFirst_ && checks_ == 0) {
    waiter_->SleepUnlessClosed(until);
  } else {
    waiter_->SleepUntil(until);
  }
}

double KivoSendAndRecv::NowMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void KivoSendAndRecv::SleepMs(unsigned ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <typename Satisfied, typename AfterFirstMiss>
bool KivoSendAndRecv::Poll(Satisfied satisfied, AfterFirstMiss afterFirstMiss) const {
  checks_ = 0;
  interrupted_ = false;
  if (timeout_ == 0 || cache_ == nullptr) return false;
  // Registered before the first look: an answer filed after any look wakes the pause.
  FilingSignal::Waiter waiter(cache_->Filings());
  waiter_ = &waiter;
  struct Clear {
    FilingSignal::Waiter*& w;
    ~Clear() { w = nullptr; }
  } clear{waiter_};
  const double start = NowMs();
  // A wait whose answer cannot be told from the answer to an earlier request looks first
  // after the settling pause: that earlier answer may be filed between the request and an
  // immediate look.
  if (settleFirst_) Pause(std::min(interval_, timeout_));
  for (;;) {
    if (Closing()) {
      closed_ = true;
      return false;
    }
    waiter.Mark();
    ++checks_;
    if (satisfied()) return true;
    if (checks_ == 1 && afterFirstMiss()) return true;
    if (kivo::HostInterrupted()) {  // the user interrupted the command that waits
      interrupted_ = true;
      return false;
    }
    const double left = static_cast<double>(timeout_) - (NowMs() - start);
    if (left <= 0) return false;
    Pause(left < interval_ ? static_cast<unsigned>(std::ceil(left)) : interval_);
    if (NowMs() - start >= static_cast<double>(timeout_)) return false;
  }
}

// ---- Confirmed writes

bool KivoSendAndRecv::SendKivoProperty(void* payload, size_t capacity, unsigned module, unsigned propertyId) {
  checks_ = 0;
  closed_ = false;
  if (client_ == nullptr || cache_ == nullptr || (payload == nullptr && capacity > 0)) return false;
  if (Closing()) {  // nothing more goes out for a session that is closing
    closed_ = true;
    return false;
  }
  const size_t length = std::min(cache_->GetPropertySize(module, propertyId), capacity);
  AwaitNewTick(*cache_, module, propertyId, [this] { return Closing(); });
  // The cached copy stays as the instrument last reported it, for every reader; the write
  // waits for a report filed after this mark and stamped at or after its time (an older
  // one answers something else).
  const KivoCache::EchoMark mark = cache_->MarkForEcho();
  if (client_->SendKivoProperty(payload, module, propertyId, length) == 0) return false;
  auto* out = static_cast<uint8_t*>(payload);
  return Poll([&] {
    const auto lock = cache_->GetLock();
    const ModuleData* md = cache_->GetModuleDataLocked(lock, module);
    if (md == nullptr || propertyId > static_cast<unsigned>(INT32_MAX)) return false;
    const kivo::ByteView stored = md->GetKivoProperty(static_cast<int>(propertyId));
    if (stored.data() == nullptr || !cache_->EchoIsFresh(lock, module, propertyId, mark)) return false;
    // Copied while the lock keeps the network thread from rewriting it.
    const size_t n = std::min(length, stored.size());
    if (n > 0) std::memcpy(out, stored.data(), n);
    return true;
  });
}

bool KivoSendAndRecv::SendBool(unsigned module, unsigned propertyId, bool value) {
  std::vector<uint8_t> payload = kivo::KivoBool::Build(value);
  if (!SendKivoProperty(payload, module, propertyId)) return false;
  return payload[kBoolValueOffset] == (value ? 1 : 0);
}

bool KivoSendAndRecv::SendComboBox(uint8_t* box, size_t capacity, unsigned module, unsigned propertyId) {
  checks_ = 0;
  if (box == nullptr || capacity < kSelectionOffset + 2) return false;
  const uint16_t selection = kivo::LoadLE16(box + kSelectionOffset);
  if (!SendKivoProperty(box, std::min(capacity, kivo::KivoComboBox::kLength), module, propertyId)) return false;
  return kivo::LoadLE16(box + kSelectionOffset) == selection;
}

// ---- Operators

std::vector<unsigned> KivoSendAndRecv::CachedOperators() const {
  std::vector<unsigned> ids(kMaxOperators);
  ids.resize(cache_->GetOperators(ids.data(), kMaxOperators));
  return ids;
}

bool KivoSendAndRecv::QueryOperator(unsigned n) const {
  checks_ = 0;
  closed_ = false;
  if (cache_ == nullptr) return false;
  return Poll(
      [&] {
        const std::vector<unsigned> ids = CachedOperators();
        return std::find(ids.begin(), ids.end(), n) != ids.end();
      },
      [&] {
        const int network = LinkKind();
        if (network == kUDPNetwork) {
          client_->RequestProperty(kivo::kAllProcessors, 0, 0);
          return false;
        }
        if (network == kTCPNetwork && client_ != nullptr) return Network::OperNetwork::ConnectOperator(n);
        return false;
      });
}

bool KivoSendAndRecv::AddOperator(unsigned n) {
  if (LinkKind() != kTCPNetwork) return false;
  if (!Network::OperNetwork::ConnectOperator(n)) return false;
  Network::OperNetwork::RequestOperatorTrialDesc(n);
  return true;
}

unsigned KivoSendAndRecv::GetOperators(unsigned* out, unsigned max) const {
  if (LinkKind() != kTCPNetwork || out == nullptr) return 0;
  const std::vector<unsigned> ids = Network::OperNetwork::ConnectedOperators();
  const unsigned n = static_cast<unsigned>(std::min<size_t>(ids.size(), max));
  std::copy(ids.begin(), ids.begin() + n, out);
  return n;
}

unsigned KivoSendAndRecv::GetTopOperator() const {
  checks_ = 0;
  closed_ = false;
  if (LinkKind() == kTCPNetwork) {
    const std::vector<unsigned> ids = Network::OperNetwork::ConnectedOperators();
    return ids.empty() ? 0 : ids.front();
  }
  if (cache_ == nullptr) return 0;
  unsigned top = 0;
  Poll(
      [&] {
        const std::vector<unsigned> ids = CachedOperators();
        if (ids.empty()) return false;
        top = ids.front();
        return true;
      },
      [this] {
        if (client_ != nullptr) client_->RequestProperty(kivo::kAllProcessors, 0, 0);
        return false;
      });
  return top;
}

bool KivoSendAndRecv::SendTrialDesc(uint8_t* out, const uint8_t* in, unsigned n) const {
  if (client_ == nullptr || cache_ == nullptr) return false;
  closed_ = false;
  if (n == 0) n = GetTopOperator();
  checks_ = 0;
  if (closed_ || Closing()) {
    closed_ = true;
    return false;
  }
  // Operators answer from the trial descriptor address, whoever they are. Where the link
  // knows the sender (the operator's connection, or an address of its own), the cache also
  // files the answer under the operator's id and pairs it with the request it answers: the
  // answer to this request is taken, at once, never another operator's nor an earlier one.
  // Otherwise it is read and reset at the trial address.
  const bool bySender = Network::OperNetwork::AnswersKnownBySender(n);
  const unsigned at = bySender ? n : kTrialDescriptorAddress;
  cache_->ResetTrialDescriptor(at);
  uint64_t ticket = 0;
  if (client_->SendTrialDesc(in, n, &ticket) == 0) return false;
  const bool paired = bySender && ticket != 0;
  // At the trial address the operator's answers to earlier requests (and to every request
  // for everything), and other operators' answers, land as well, and such an answer may
  // land just after the reset: the first look comes after a pause that no filing cuts
  // short. Every later pause ends at a filing.
  settleFirst_ = !bySender;
  const bool answered = Poll([&] {
    const std::vector<uint8_t> answer = paired ? cache_->TrialAnswerTo(n, ticket) : cache_->GetTrialDescriptor(at);
    if (answer.size() < kTrialDescBytes) return false;
    if (out != nullptr) std::memcpy(out, answer.data(), kTrialDescBytes);
    return true;
  });
  settleFirst_ = false;
  return answered;
}
