#include "connection/WriteWindow.h"

#include <algorithm>

#include "cache/FilingSignal.h"
#include "connection/HostPoll.h"
#include "connection/KivoSendAndRecv.h"
#include "connection/Session.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace {
constexpr size_t kValueOffset = 4;  // a KivoBool's value byte, a KivoComboBox's selection
}  // namespace

WriteWindow::WriteWindow(KivoClient* client, KivoCache* cache, unsigned timeoutMs, size_t depth)
    : session_(client == nullptr || cache == nullptr ? kivo::CurrentSession() : nullptr),
      client_(client != nullptr ? client : session_ != nullptr ? &session_->Client() : nullptr),
      cache_(cache != nullptr ? cache : session_ != nullptr ? &session_->Cache() : nullptr),
      timeout_(timeoutMs),
      depth_(std::max<size_t>(depth, 1)) {
  pending_.reserve(depth_);
}

WriteWindow::~WriteWindow() = default;

bool WriteWindow::Closing() const {
  return (cache_ != nullptr && cache_->Filings().Closed()) || (session_ != nullptr && session_->Closing());
}

void WriteWindow::Fail(unsigned module, unsigned id) {
  if (failed_) return;
  failed_ = true;
  failedModule_ = module;
  failedProperty_ = id;
}

bool WriteWindow::InFlight(unsigned module, unsigned id) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Write& p) { return p.module == module && p.id == id; });
}

bool WriteWindow::SendBool(unsigned module, unsigned propertyId, bool value) {
  const std::vector<uint8_t> payload = kivo::KivoBool::Build(value);
  const uint8_t want = value ? 1 : 0;
  return Send(payload.data(), payload.size(), module, propertyId, &want, 1);
}

bool WriteWindow::SendComboBox(const uint8_t* box, size_t length, unsigned module, unsigned propertyId) {
  if (box == nullptr || length < kValueOffset + 2) {
    Fail(module, propertyId);
    return false;
  }
  return Send(box, std::min(length, kivo::KivoComboBox::kLength), module, propertyId, box + kValueOffset, 2);
}

bool WriteWindow::Send(const uint8_t* payload, size_t length, unsigned module, unsigned id, const uint8_t* want,
                       size_t wantBytes) {
  if (failed_) return false;
  if (client_ == nullptr || cache_ == nullptr) {
    Fail(module, id);
    return false;
  }
  // Room in the window, and no earlier write of this property still awaiting its echo.
  if (!Await([&] { return pending_.size() < depth_ && !InFlight(module, id); })) return false;
  if (Closing()) {  // nothing more goes out for a session that is closing
    closed_ = true;
    Fail(module, id);
    return false;
  }
  const size_t n = std::min(cache_->GetPropertySize(module, id), length);
  KivoSendAndRecv::AwaitNewTick(*cache_, module, id, [this] { return Closing(); });
  // The cached copy is left as last reported; older echoes confirm nothing.
  const KivoCache::EchoMark mark = cache_->MarkForEcho();
  if (client_->SendKivoProperty(payload, module, id, n) == 0) {
    Fail(module, id);
    return false;
  }
  ++sent_;
  if (timeout_ == 0) {  // no time to wait for any echo
    Fail(module, id);
    return false;
  }
  Write p;
  p.module = module;
  p.id = id;
  p.mark = mark;
  p.wantBytes = std::min<size_t>(wantBytes, sizeof p.want);
  std::copy(want, want + p.wantBytes, p.want);
  p.deadline = Clock::now() + std::chrono::milliseconds(timeout_);
  pending_.push_back(p);
  // The first check comes right after the send; an echo already filed leaves the window.
  Look();
  return !failed_;
}

bool WriteWindow::Settle(unsigned module, unsigned propertyId) {
  return Await([&] { return !InFlight(module, propertyId); });
}

bool WriteWindow::Finish() {
  return Await([&] { return pending_.empty(); });
}

void WriteWindow::Look() {
  if (pending_.empty()) return;
  const auto lock = cache_->GetLock();
  size_t kept = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Write& p = pending_[i];
    const ModuleData* md = cache_->GetModuleDataLocked(lock, p.module);
    const kivo::ByteView stored =
        md != nullptr && p.id <= static_cast<unsigned>(INT32_MAX) ? md->GetKivoProperty(static_cast<int>(p.id)) : kivo::ByteView();
    if (stored.data() == nullptr || !cache_->EchoIsFresh(lock, p.module, p.id, p.mark)) {
      pending_[kept++] = p;  // no echo of this write yet
      continue;
    }
    for (size_t k = 0; k < p.wantBytes; ++k) {
      if (stored.U8(kValueOffset + k) != p.want[k]) {
        Fail(p.module, p.id);  // the instrument took another value
        break;
      }
    }
  }
  pending_.resize(kept);
}

template <typename Enough>
bool WriteWindow::Await(Enough enough) {
  if (failed_) return false;
  if (pending_.empty() || enough()) return true;
  // Registered before the first look: an echo filed after any look wakes the sleep.
  FilingSignal::Waiter waiter(cache_->Filings());
  for (;;) {
    if (Closing()) {
      closed_ = true;
      Fail(pending_.front().module, pending_.front().id);
      return false;
    }
    waiter.Mark();
    Look();
    if (failed_) return false;
    if (enough()) return true;
    if (kivo::HostInterrupted()) {  // the user interrupted the command that waits
      Fail(pending_.front().module, pending_.front().id);
      return false;
    }
    // The oldest deadline: a write whose time-out passed without its echo fails the window.
    auto first = pending_.front().deadline;
    const Write* late = &pending_.front();
    for (const Write& p : pending_) {
      if (p.deadline < first) {
        first = p.deadline;
        late = &p;
      }
    }
    const auto now = Clock::now();
    if (now >= first) {
      Fail(late->module, late->id);
      return false;
    }
    waiter.SleepUntil(std::min(now + recheck_, first));
  }
}
