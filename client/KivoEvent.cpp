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
  const Network::ConfigPacketOperation together(client_->Ring());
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
  if (!due->Enable() && switchOff_) {
    SwitchOffLocked(hold, due->Module(), due->PropertyId(), due->ClearElecList());
  } else {
    hold.unlock();
    due->Act();
    hold.lock();
    if (!due->Enable()) switchedOff_ = true;
  }
  due.reset();
  acting_ = false;
  wake_.notify_all();
}

bool StimEventSlot::SwitchOffLocked(std::unique_lock<std::mutex>& hold, int module, int id,
                                    const std::vector<int>& clear) {
  const SwitchOff switchOff = switchOff_;
  hold.unlock();
  bool off = false;
  try {
    off = switchOff && switchOff(module, id, clear);
  } catch (...) {
    off = false;  // said aloud by the switch-off itself; a throw here must not end the thread
  }
  hold.lock();
  lastFailed_ = !off;
  if (off) {
    owed_ = false;
    switchedOff_ = true;
  } else {
    // It may still be on: a close tries again.
    owed_ = true;
    ownModule_ = module;
    ownId_ = id;
  }
  return off;
}

bool StimEventSlot::DueSwitchOffLocked() const {
  return event_ != nullptr && !event_->Enable() && thread_.joinable() && !stop_ && Clock::now() >= deadline_;
}

void StimEventSlot::SetSwitchOff(SwitchOff switchOff) {
  const std::lock_guard<std::mutex> hold(mutex_);
  switchOff_ = std::move(switchOff);
}

bool StimEventSlot::SwitchOffNow(int module, int id) {
  std::unique_lock<std::mutex> hold(mutex_);
  wake_.wait(hold, [this] { return !acting_; });
  ownModule_ = module;
  ownId_ = id;
  std::vector<int> clear;
  if (event_ != nullptr) clear = event_->ClearElecList();
  event_.reset();  // its clears go with this switch-off
  if (!switchOff_) return false;
  acting_ = true;
  const bool off = SwitchOffLocked(hold, module, id, clear);
  acting_ = false;
  wake_.notify_all();
  return off;
}

void StimEventSlot::NoteOwnEnable(int module, int id) {
  const std::lock_guard<std::mutex> hold(mutex_);
  owed_ = true;
  ownModule_ = module;
  ownId_ = id;
}

void StimEventSlot::NoteUserOn(int module, int id) {
  std::unique_ptr<StimEnableEvent> dropped;
  const std::lock_guard<std::mutex> hold(mutex_);
  dropped = std::move(event_);
  owed_ = true;
  ownModule_ = module;
  ownId_ = id;
  lastFailed_ = false;
}

bool StimEventSlot::OwnLocation(int* module, int* id) const {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (ownModule_ < 0 || ownId_ < 0) return false;
  *module = ownModule_;
  *id = ownId_;
  return true;
}

bool StimEventSlot::OwesSwitchOff() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return owed_;
}

bool StimEventSlot::LastSwitchOffFailed() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return lastFailed_;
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

bool StimEventSlot::Close() noexcept {
  // How long a close waits for commands that are deciding about stimulation (they end soon
  // once the connection is closing: their writes are refused).
  constexpr auto kHoldsBound = std::chrono::seconds(5);
  bool off = true;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    closed_ = true;  // nothing new is kept from here on
    // A command that switched the enable on finishes deciding first, so that its enable is
    // switched off after it, not before.
    wake_.wait_for(hold, kHoldsBound, [this] { return holds_ == 0 && !acting_; });
    wake_.wait(hold, [this] { return !acting_; });
    acting_ = true;  // the timer's thread stays out
    std::unique_ptr<StimEnableEvent> due = std::move(event_);
    if (due != nullptr && !due->Enable() && switchOff_) {
      off = SwitchOffLocked(hold, due->Module(), due->PropertyId(), due->ClearElecList());
    } else if (due != nullptr) {
      hold.unlock();
      due->Act();
      hold.lock();
    } else if (owed_ && switchOff_) {
      off = SwitchOffLocked(hold, ownModule_, ownId_, {});
    }
    due.reset();
    acting_ = false;
  }
  wake_.notify_all();
  StopThread();
  return off;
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
  bool waited = false;
  slot_.wake_.wait(hold, [this, &waited] {
    const bool busy = slot_.acting_ || slot_.DueSwitchOffLocked();
    waited = waited || busy;
    return !busy;
  });
  waitedForFailure_ = waited && slot_.lastFailed_;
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
