#include "client/KivoEvent.h"

#include <chrono>
#include <utility>

#include "client/KivoClient.h"
#include "network/ConfigBuffer.h"

namespace {
constexpr int kClearStimulation = 1;  // the clear type the event sends
}  // namespace

StimEnableEvent* gStimEnableEvent = nullptr;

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

void KivoEvent::Abandon() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    abandoned_ = true;
  }
  wake_.notify_all();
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

void StartStimEnableEvent(std::unique_ptr<StimEnableEvent> event) {
  delete gStimEnableEvent;  // waits for a sleeping event to act
  gStimEnableEvent = event.release();
  if (gStimEnableEvent != nullptr) gStimEnableEvent->Start();
}

void AbandonStimEnableEvent() {
  if (gStimEnableEvent == nullptr) return;
  gStimEnableEvent->Abandon();
  delete gStimEnableEvent;
  gStimEnableEvent = nullptr;
}
