#pragma once
// Timed background events: an event runs its Run() once, on a thread of its own, and the
// command that made it returns at once. StimEnableEvent switches stimulation off again once
// the stimulation a command started should be over: after its delay it clears the
// stimulated electrodes and writes the global stimulation enable.
//
// The event thread sends through the KivoClient while command threads may send too; the
// configuration ring serialises whole producer operations, so their packets never interleave.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class KivoClient;

class KivoEvent {
 public:
  explicit KivoEvent(KivoClient* client) : client_(client) {}
  // Waits until the event's thread has finished (a sleeping event acts first).
  virtual ~KivoEvent();
  KivoEvent(const KivoEvent&) = delete;
  KivoEvent& operator=(const KivoEvent&) = delete;

  virtual int Run() = 0;

  // Starts the thread that calls Run() once. An event starts once: a second call does
  // nothing and answers false. Throws std::system_error when no thread can be made.
  bool Start();
  void Cancel() {}
  bool IsRunning() const { return false; }

  // Wakes a sleeping event and makes it end without acting, then waits for its thread. For
  // tearing a connection down: the client the event would send through is about to go.
  void Abandon();
  // Only wakes it to end without acting; the thread is joined later (by Abandon or the
  // destructor).
  void WakeToAbandon();
  // Waits until the event's thread has finished (it acts first unless abandoned).
  void WaitUntilDone() { Join(); }

 protected:
  // Sleeps `ms` milliseconds unless abandoned meanwhile; false when abandoned.
  bool Sleep(int ms);
  // Waits for the thread. Every derived destructor calls it first, so that Run() never
  // outlives the members it uses.
  void Join();

  KivoClient* client_;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool abandoned_ = false;
};

class StimEnableEvent : public KivoEvent {
 public:
  // delay in milliseconds (below 0 counts as 0); (module, propertyId) of the global
  // stimulation enable; the value to write once the delay has passed.
  StimEnableEvent(int delayMs, KivoClient* client, int module, int propertyId, bool enable)
      : KivoEvent(client), delay_(delayMs), module_(module), propertyId_(propertyId), enable_(enable) {}
  ~StimEnableEvent() override { Join(); }

  // The electrodes (0-based) cleared before the enable is written; replaces an earlier list.
  // Kept empty when the event writes true. Before Start() only.
  void AddClearElecList(std::vector<int> electrodes);
  const std::vector<int>& ClearElecList() const { return clear_; }

  // Sleeps for the delay; then, writing false, clears the listed electrodes (clear type 1);
  // then writes the enable (unconfirmed), in one ring operation so that no command's packets
  // come between them. Answers the write's result; 0 when abandoned.
  int Run() override;

 private:
  const int delay_;
  const int module_;
  const int propertyId_;
  const bool enable_;
  std::vector<int> clear_;
};

// Where the pending stimulation enable event is kept: the open connection's session owns
// one (it goes with the session), a program without a connection (the client's own tests)
// uses one of the process's. Safe from any thread.
class StimEventSlot {
 public:
  StimEventSlot() = default;
  ~StimEventSlot() { Abandon(); }
  StimEventSlot(const StimEventSlot&) = delete;
  StimEventSlot& operator=(const StimEventSlot&) = delete;

  // Destroys the pending event (waiting until it has acted if it still sleeps), then keeps
  // and starts `event`. After Abandon() a new event is abandoned at once.
  void Replace(std::unique_ptr<StimEnableEvent> event);
  // Ends the pending event without letting it act and frees it; later events are refused
  // until Reopen().
  void Abandon() noexcept;
  void Reopen();
  StimEnableEvent* Get() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<StimEnableEvent> event_;
  StimEnableEvent* replaced_ = nullptr;  // being waited for by Replace, outside the lock
  bool abandoned_ = false;
};

// The slot the free functions below use: installed by the connection layer (the open
// session's slot); without it, or without an open session, the process's own.
using StimEventSlotSource = StimEventSlot* (*)();
void SetStimEventSlotSource(StimEventSlotSource source);
StimEventSlot& CurrentStimEventSlot();

// The pending stimulation enable event of the open connection, or null: reads like the
// pointer it has always been (`gStimEnableEvent == nullptr`, `gStimEnableEvent->...`).
struct StimEnableEventRef {
  StimEnableEvent* get() const { return CurrentStimEventSlot().Get(); }
  operator StimEnableEvent*() const { return get(); }
  StimEnableEvent* operator->() const { return get(); }
};
extern const StimEnableEventRef gStimEnableEvent;

// Replaces the pending event by `event` and starts it: a previous event is destroyed first,
// which waits until it has acted if it still sleeps.
void StartStimEnableEvent(std::unique_ptr<StimEnableEvent> event);
// Ends the pending event without letting it act (it is woken at once) and frees it.
void AbandonStimEnableEvent();
