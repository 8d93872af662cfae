#include "client/KivoEvent.h"

#include <algorithm>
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
  return Act();
}

int StimEnableEvent::Act() {
  if (client_ == nullptr) return 0;
  // The clears and the write leave together: no command's packets come between them.
  const Network::ConfigPacketOperation together;
  if (!enable_ && !clear_.empty()) client_->SendStimClear(clear_, kClearStimulation);
  return client_->SendBool(static_cast<unsigned>(module_), static_cast<unsigned>(propertyId_), enable_);
}

bool StimEventSlot::Schedule(std::unique_ptr<StimEnableEvent> event) {
  if (event == nullptr) return false;
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(event->DelayMs());
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (closed_) return false;
    if (event_ == nullptr) break;
    if (event_->SameWrite(*event)) {
      // One train after another: the write waits for the later end and clears both trains'
      // electrodes (each once, the pending ones first).
      std::vector<int> clear = event_->ClearElecList();
      for (int e : event->ClearElecList())
        if (std::find(clear.begin(), clear.end(), e) == clear.end()) clear.push_back(e);
      event_->AddClearElecList(std::move(clear));
      if (due > deadline_) deadline_ = due;
      return true;
    }
    // A write of another kind does not wait for the new one's time: it acts now.
    ActLocked(hold);
  }
  event_ = std::move(event);
  deadline_ = due;
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
  }
  hold.unlock();
  wake_.notify_all();
  return true;
}

bool StimEventSlot::Cancel() {
  std::unique_ptr<StimEnableEvent> dropped;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    dropped = std::move(event_);
  }
  return dropped != nullptr;
}

bool StimEventSlot::SendNow() {
  std::unique_lock<std::mutex> hold(mutex_);
  wake_.wait(hold, [this] { return !acting_; });
  if (event_ == nullptr) return false;
  ActLocked(hold);
  return true;
}

void StimEventSlot::ActLocked(std::unique_lock<std::mutex>& hold) {
  wake_.wait(hold, [this] { return !acting_; });
  std::unique_ptr<StimEnableEvent> due = std::move(event_);
  if (due == nullptr) return;
  acting_ = true;
  hold.unlock();
  due->Act();
  const bool off = !due->Enable();
  due.reset();
  hold.lock();
  acting_ = false;
  if (off) switchedOff_ = true;
  wake_.notify_all();
}

void StimEventSlot::Loop() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_) {
    if (event_ == nullptr || holds_ > 0 || acting_) {
      wake_.wait(hold);
    } else if (Clock::now() < deadline_) {
      wake_.wait_until(hold, deadline_);
    } else {
      ActLocked(hold);
    }
  }
}

void StimEventSlot::StopThread() noexcept {
  std::thread ending;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (!ending.joinable()) return;
  // Never reached from the slot's own thread by this system; if it were, waiting would
  // never end.
  if (ending.get_id() == std::this_thread::get_id()) {
    ending.detach();
    return;
  }
  ending.join();
}

void StimEventSlot::Close() noexcept {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;  // nothing new is kept from here on
  }
  SendNow();
  StopThread();
}

void StimEventSlot::Abandon() noexcept {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
  }
  Cancel();
  StopThread();
}

void StimEventSlot::Reopen() {
  const std::lock_guard<std::mutex> hold(mutex_);
  closed_ = false;
}

StimEnableEvent* StimEventSlot::Get() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return event_.get();
}

bool StimEventSlot::Pending() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return event_ != nullptr;
}

StimEventSlot::Clock::time_point StimEventSlot::Deadline() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return event_ != nullptr ? deadline_ : Clock::time_point{};
}

bool StimEventSlot::SwitchedOff() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return switchedOff_;
}

void StimEventSlot::ForgetSwitchedOff() {
  const std::lock_guard<std::mutex> hold(mutex_);
  switchedOff_ = false;
}

StimEventSlot::Hold::Hold(StimEventSlot& slot) : slot_(slot) {
  std::unique_lock<std::mutex> hold(slot_.mutex_);
  slot_.wake_.wait(hold, [this] { return !slot_.acting_; });
  ++slot_.holds_;
}

StimEventSlot::Hold::~Hold() {
  {
    const std::lock_guard<std::mutex> hold(slot_.mutex_);
    --slot_.holds_;
  }
  slot_.wake_.notify_all();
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
  CurrentStimEventSlot().Schedule(std::move(event));
}

void AbandonStimEnableEvent() {
  StimEventSlot& slot = CurrentStimEventSlot();
  slot.Abandon();
  slot.Reopen();
}
