#include "connection/Session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "network/ConfigBuffer.h"
#include "network/UDPOperNetwork.h"
#include "protocol/Diagnostics.h"

namespace kivo {

namespace {

// The one piece of process-wide state: which session is the default one.
std::mutex gCurrentMutex;
std::shared_ptr<Session> gCurrent;

// The innermost ActingSession scope of this thread (null: none); the scope owns its session.
// A plain pointer: a thread-local with a destructor would make the C++ runtime pin the DLL
// (kivolib.dll, the plug-in) for good on Windows, so that FreeLibrary could never unload it.
thread_local const ActingSession* tActing = nullptr;

// The pending stimulation event of the current session, for the client's free functions.
// Callers hold a reference to the session while they use the slot.
StimEventSlot* CurrentSessionSlot() {
  const std::shared_ptr<Session> s = CurrentSession();
  return s != nullptr ? &s->PendingStim() : nullptr;
}

const bool gSlotSourceInstalled = [] {
  SetStimEventSlotSource(&CurrentSessionSlot);
  return true;
}();

}  // namespace

// Hands each packet to the observer, then to the cache, on the network thread.
class Session::ObservedReceiver final : public KivoPacketReceiver {
 public:
  ObservedReceiver(KivoPacketReceiver* observer, KivoPacketReceiver* cache) : observer_(observer), cache_(cache) {}
  void ProcKivoPacket(const KivoPacket* packet) override {
    observer_->ProcKivoPacket(packet);
    cache_->ProcKivoPacket(packet);
  }
  void ProcKivoPackets(const KivoPacket* packets, size_t count) override {
    observer_->ProcKivoPackets(packets, count);
    cache_->ProcKivoPackets(packets, count);
  }
  void ProcOperatorPackets(const KivoPacket* packets, size_t count, unsigned sender) override {
    observer_->ProcOperatorPackets(packets, count, sender);
    cache_->ProcOperatorPackets(packets, count, sender);
  }

 private:
  KivoPacketReceiver* observer_;
  KivoPacketReceiver* cache_;
};

Session::Session(KivoPacketReceiver* observer)
    : ring_(std::make_unique<Network::ConfigRing>()),
      cache_(std::make_unique<KivoCache>()),
      client_(std::make_unique<KivoClient>(*ring_)) {
  (void)gSlotSourceInstalled;
  if (observer != nullptr) observed_ = std::make_unique<ObservedReceiver>(observer, cache_.get());
  // Operators' answers are paired with the requests this session's client sends them.
  KivoCache* cache = cache_.get();
  client_->SetTrialAsks({[cache](unsigned n) { return cache->NoteTrialAsked(n); },
                         [cache](unsigned n, uint64_t ticket) { cache->CancelTrialAsk(n, ticket); }});
  pendingStim_.SetSwitchOff([this](int module, int id, const std::vector<int>& clear) { return SwitchStimOff(module, id, clear); });
}

Session::~Session() {
  Close();
  if (!linkStopped_.load()) {
    // Its thread still uses link, cache and client: they stay allocated.
    (void)link_.release();
    (void)observed_.release();
    (void)cache_.release();
    (void)client_.release();
    (void)ring_.release();
    return;
  }
  client_->SetOperatorLink(nullptr);
  client_->SetUDPLink(nullptr);
  link_.reset();
  observed_.reset();
  cache_.reset();
  client_.reset();
  ring_.reset();
}

Session::Session(std::unique_ptr<KivoCache> cache)
    : ring_(std::make_unique<Network::ConfigRing>()),
      cache_(cache != nullptr ? std::move(cache) : std::make_unique<KivoCache>()),
      client_(std::make_unique<KivoClient>(*ring_)) {
  ready_ = true;
  pendingStim_.SetSwitchOff([this](int module, int id, const std::vector<int>& clear) { return SwitchStimOff(module, id, clear); });
}

KivoPacketReceiver* Session::Receiver() {
  if (observed_ != nullptr) return observed_.get();
  return cache_.get();
}

void Session::SetLink(std::unique_ptr<Network::NetworkBase> link, int network) {
  link_ = std::move(link);
  network_ = network;
  linkStopped_ = link_ == nullptr;
  client_->SetNetwork(link_ != nullptr ? network : kNoNetwork);
  if (network == kTCPNetwork) client_->SetOperatorLink(dynamic_cast<Network::TCPOperNetwork*>(link_.get()));
  if (network == kUDPNetwork) client_->SetUDPLink(dynamic_cast<Network::UDPOperNetwork*>(link_.get()));
}

Network::TCPOperNetwork* Session::TCPLink() const {
  if (Closing() || network_ != kTCPNetwork) return nullptr;
  return dynamic_cast<Network::TCPOperNetwork*>(link_.get());
}

int Session::LinkState() const {
  if (link_ == nullptr) return Network::kLinkNotRun;
  return Closing() ? Network::kLinkEnded : link_->RunState();
}

Network::LinkCounters Session::Counters() const {
  return link_ != nullptr ? link_->Counters() : Network::LinkCounters{};
}

std::string Session::LinkLost() const {
  if (Closing() || link_ == nullptr) return {};
  const std::string why = link_->LostReason();
  if (why.empty()) return {};
  return (network_ == kTCPNetwork ? "lost the link to the packet server: " : "lost the link to the instrument: ") + why;
}

std::string Session::Staleness() const {
  const int limit = StaleMs();
  if (limit <= 0 || Closing()) return {};
  const double ms = cache_->MsSinceLastPacket();
  char text[128];
  if (ms < 0) {
    std::snprintf(text, sizeof text, "no packet from the instrument yet (stale after %d ms)", limit);
  } else if (ms > limit) {
    std::snprintf(text, sizeof text, "no packet from the instrument for %.0f ms (stale after %d ms)", ms, limit);
  } else {
    return {};
  }
  return text;
}

double Session::SinceStart() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
}

void Session::Close() noexcept {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return;
  // A pending re-disable, or an enable this connection switched on, is switched off now and
  // confirmed, before the waits end and the link stops: a session that ends while
  // stimulation is on leaves it off, or says that it could not. Commands still running see
  // the session closing and send nothing more. The timer's thread ends with it, so nothing
  // is built later for a link that is gone.
  closedOff_.store(pendingStim_.Close(), std::memory_order_release);
  // Every wait inside the session ends now, with its failure.
  cache_->Filings().Close();
  if (link_ != nullptr) linkStopped_ = StopLink();
  client_->SetNetwork(kNoNetwork);
}

int Session::FreshStimEnable(int module, int id, const KivoCache::EchoMark& mark, bool* later) {
  if (module < 0 || id < 0) return -1;
  const auto lock = cache_->GetLock();
  const ModuleData* md = cache_->GetModuleDataLocked(lock, static_cast<unsigned>(module));
  if (md == nullptr) return -1;
  const kivo::ByteView stored = md->GetKivoProperty(id);
  if (stored.U8(1).value_or(0) == 0 || !cache_->EchoIsFresh(lock, static_cast<unsigned>(module), static_cast<unsigned>(id), mark))
    return -1;
  const auto value = stored.U8(4);
  if (!value) return -1;
  if (later != nullptr) *later = static_cast<int32_t>(md->GetPropertyStamp(static_cast<unsigned>(id)) - mark.time) > 0;
  return *value != 0 ? 1 : 0;
}

bool Session::SwitchStimOff(int module, int id, const std::vector<int>& clear) {
  constexpr int kClearStimulation = 1;  // the clear type of a train's end
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStimOffDeadlineMs);
  FilingSignal& filings = cache_->Filings();
  FilingSignal::Waiter waiter(filings);
  const KivoCache::EchoMark mark = cache_->MarkForEcho();
  int sent = 0;
  int seen = -1;
  std::string lost;
  for (;;) {
    lost = link_ != nullptr ? link_->LostReason() : std::string("no link");
    if (!lost.empty() || filings.Closed()) break;
    {
      // The clears and the write leave together: no command's packets come between them.
      const Network::ConfigPacketOperation together(*ring_);
      if (!clear.empty()) client_->SendStimClear(clear, kClearStimulation);
      client_->SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), false);
    }
    ++sent;
    const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(kStimOffRepeatMs));
    for (;;) {
      waiter.Mark();
      bool later = false;
      const int now = FreshStimEnable(module, id, mark, &later);
      if (now == 0) return true;
      if (now == 1 && later) seen = 1;  // reported on since the first write, not only at its time
      if (Clock::now() >= next || filings.Closed()) break;
      waiter.SleepUntil(next);
    }
    if (Clock::now() >= deadline) break;
  }
  char text[512];
  const char* known = !lost.empty() ? lost.c_str()
                      : seen == 1   ? "the instrument still reports it on"
                                    : "no answer from the instrument";
  std::snprintf(text, sizeof text,
                "stimulation may still be on: the switch-off of the global stimulation enable of %s was not "
                "confirmed within %d ms (%d writes of 0 sent; %s)",
                Peer().c_str(), kStimOffDeadlineMs, sent, known);
  ReportStim(text, true);
  return false;
}

void Session::ReportStim(const std::string& text, bool error) {
  Log(error ? LogLevel::Error : LogLevel::Warning, LogStream::Err, "kivo: %s\n", text.c_str());
  const std::lock_guard<std::mutex> hold(noteMutex_);
  if (stimReports_.size() >= kMaxStimReports) stimReports_.pop_front();
  stimReports_.push_back(text);
}

std::string Session::TakeStimReport() {
  const std::lock_guard<std::mutex> hold(noteMutex_);
  if (stimReports_.empty()) return {};
  std::string text = std::move(stimReports_.front());
  stimReports_.pop_front();
  return text;
}

void Session::SetPeer(std::string peer) {
  const std::lock_guard<std::mutex> hold(noteMutex_);
  peer_ = std::move(peer);
}

std::string Session::Peer() const {
  const std::lock_guard<std::mutex> hold(noteMutex_);
  return peer_;
}

// Stops the link's thread. Nothing thrown here may reach MATLAB's exit hook or a C caller:
// a failure is reported on standard error. False only when the thread may still run (asked
// on the network thread itself).
bool Session::StopLink() noexcept {
  try {
    link_->Shutdown();
    return true;
  } catch (const std::system_error& e) {
    Log(LogLevel::Error, LogStream::Err, "kivo connection: link shutdown: %s\n", e.what());
    return e.code() != std::errc::resource_deadlock_would_occur;
  } catch (const std::exception& e) {
    Log(LogLevel::Error, LogStream::Err, "kivo connection: link shutdown: %s\n", e.what());
  } catch (...) {
    Log(LogLevel::Error, LogStream::Err, "kivo connection: link shutdown failed\n");
  }
  return true;  // a link without a thread, or one whose join failed: nothing runs in it
}

ActingSession::ActingSession(std::shared_ptr<Session> session) : session_(std::move(session)), outer_(tActing) {
  tActing = this;
}

ActingSession::~ActingSession() { tActing = outer_; }

std::shared_ptr<Session> CurrentSession() {
  if (tActing != nullptr) return tActing->session();
  const std::lock_guard<std::mutex> hold(gCurrentMutex);
  return gCurrent;
}

std::shared_ptr<Session> ExchangeCurrentSession(std::shared_ptr<Session> session) {
  const std::lock_guard<std::mutex> hold(gCurrentMutex);
  std::swap(gCurrent, session);
  return session;
}

}  // namespace kivo
