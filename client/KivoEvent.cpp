#include "client/KivoEvent.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "client/KivoClient.h"
#include "network/ConfigBuffer.h"

namespace {
constexpr int kClearStimulation = 1;  // the clear type the event sends
}  // namespace

const StimEnableEventRef gStimEnableEvent{};

KivoEvent::~KivoEvent() { Join(); }

bool KivoEvent::Start() {
  if (thread_.joinable()) return false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (abandoned_) return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void KivoEvent::Join() {
  if (!thread_.joinable()) return;
  // Never reached from the event's own thread by this system; if it were, waiting would
  // never end.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void KivoEvent::WakeToAbandon() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    abandoned_ = true;
  }
  wake_.notify_all();
}

void KivoEvent::Abandon() {
  WakeToAbandon();
  Join();
}

bool KivoEvent::Sleep(int ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (ms > 0) wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return abandoned_; });
  return !abandoned_;
}

void StimEnableEvent::AddClearElecList(std::vector<int> electrodes) {
  if (enable_) return;
  clear_ = std::move(electrodes);
}

int StimEnableEvent::Run() {
  if (!Sleep(delay_)) return 0;
  if (client_ == nullptr) return 0;
  // The clears and the write leave together: no command's packets come between them.
  const Network::ConfigPacketOperation together;
  if (!enable_ && !clear_.empty()) client_->SendStimClear(clear_, kClearStimulation);
  return client_->SendBool(static_cast<unsigned>(module_), static_cast<unsigned>(propertyId_), enable_);
}

void StimEventSlot::Replace(std::unique_ptr<StimEnableEvent> event) {
  std::unique_ptr<StimEnableEvent> old;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    old = std::move(event_);
    replaced_ = old.get();
  }
  // Waits for a sleeping event to act (unless abandoned meanwhile); it is freed only once
  // Abandon can no longer reach it.
  if (old) old->WaitUntilDone();
  const std::lock_guard<std::mutex> hold(mutex_);
  replaced_ = nullptr;
  old.reset();
  if (abandoned_ || event == nullptr) return;  // a closed slot starts nothing
  event_ = std::move(event);
  event_->Start();
}

void StimEventSlot::Abandon() noexcept {
  std::unique_ptr<StimEnableEvent> pending;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    abandoned_ = true;
    pending = std::move(event_);
    if (replaced_ != nullptr) replaced_->WakeToAbandon();
  }
  if (pending) pending->Abandon();
}

void StimEventSlot::Reopen() {
  const std::lock_guard<std::mutex> hold(mutex_);
  abandoned_ = false;
}

StimEnableEvent* StimEventSlot::Get() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return event_.get();
}

namespace {
std::atomic<StimEventSlotSource> gSlotSource{nullptr};
}  // namespace

void SetStimEventSlotSource(StimEventSlotSource source) { gSlotSource.store(source); }

StimEventSlot& CurrentStimEventSlot() {
  static StimEventSlot* const own = new StimEventSlot();  // never destroyed: no wait at exit
  const StimEventSlotSource source = gSlotSource.load();
  StimEventSlot* slot = source != nullptr ? source() : nullptr;
  return slot != nullptr ? *slot : *own;
}

void StartStimEnableEvent(std::unique_ptr<StimEnableEvent> event) {
  CurrentStimEventSlot().Replace(std::move(event));
}

void AbandonStimEnableEvent() {
  StimEventSlot& slot = CurrentStimEventSlot();
  slot.Abandon();
  slot.Reopen();
}
