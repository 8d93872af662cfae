#pragma once
// Timed background events: an event runs its Run() once, on a thread of its own, and the
// command that made it returns at once. StimEnableEvent switches stimulation off again once
// the stimulation a command started should be over: after its delay it clears the
// stimulated electrodes and writes the global stimulation enable.
//
// The event thread sends through the KivoClient while command threads may send too; the
// configuration ring serialises whole producer operations, so their packets never interleave.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

  // Sleeps for the delay; then acts (Act). Answers the write's result; 0 when abandoned.
  int Run() override;
  // What the event does once its delay has passed, at once on the calling thread: writing
  // false, clears the listed electrodes (clear type 1); then writes the enable (unconfirmed),
  // in one ring operation so that no command's packets come between them.
  int Act();

  int DelayMs() const { return delay_ > 0 ? delay_ : 0; }
  int Module() const { return module_; }
  int PropertyId() const { return propertyId_; }
  bool Enable() const { return enable_; }
  KivoClient* Client() const { return client_; }
  // The same write to the same place through the same client.
  bool SameWrite(const StimEnableEvent& other) const {
    return client_ == other.client_ && module_ == other.module_ && propertyId_ == other.propertyId_ && enable_ == other.enable_;
  }

 private:
  const int delay_;
  const int module_;
  const int propertyId_;
  const bool enable_;
  std::vector<int> clear_;
};

// The owner of one connection's stimulation state, and its re-disable timer: what the
// instrument's global enable must be and why (off; on by the user; on for a train until its
// re-disable), and at most one pending stimulation enable write,
// acted on by one thread of the slot's own once its deadline has passed. Nothing here ever
// waits for a deadline: a command that schedules, cancels or closes returns at once (at most
// it waits for an action already under way, a few ring writes).
//
// - Schedule: a new write of the same kind while one is pending moves the deadline to the
//   later of the two ends (never earlier) and clears the electrodes of both.
// - Cancel: the pending write is dropped (stimulation switched off by hand).
// - Close: a pending write is sent at once, and an enable this connection switched on (or
//   may have) is switched off, then the thread ends (the safe side for the subject when a
//   connection ends while stimulation is on).
// - Switch-offs go through the connection's SwitchOff (set by the session): a write of 0
//   repeated until the instrument confirms it or a deadline passes. Without one (the client's
//   own tests) the event's unconfirmed Act() stands in.
// - Hold: while a command decides about the enable and sends its stimulation, the timer
//   does not act, so an old deadline cannot switch off the train being started.
// The open connection's session owns one (it goes with the session); a program without a
// connection (the client's own tests) uses one of the process's. Safe from any thread.
class StimEventSlot {
 public:
  using Clock = std::chrono::steady_clock;

  StimEventSlot() = default;
  // Ends the thread; a pending write is dropped (Close sends it).
  ~StimEventSlot() { Abandon(); }
  StimEventSlot(const StimEventSlot&) = delete;
  StimEventSlot& operator=(const StimEventSlot&) = delete;

  // Keeps `event` as the pending write, due its delay from now (the event is never started:
  // the slot's thread acts for it). A pending write of the same kind is extended instead; a
  // pending write of another kind acts at once first. False (and nothing kept) once closed
  // or abandoned, or for a null event. Throws std::system_error when no thread can be made.
  bool Schedule(std::unique_ptr<StimEnableEvent> event);
  // Drops the pending write without sending it; true when there was one.
  bool Cancel();
  // Sends the pending write at once on the calling thread; true when one was sent.
  bool SendNow();
  // Waits for holds and an action under way, sends the pending write at once, switches off
  // an enable this connection owns, then ends the thread; later schedules are refused until
  // Reopen(). False when a switch-off could not be confirmed.
  bool Close() noexcept;

  // Clears `clear` (0-based electrodes), writes 0 to the enable at (module, id) and answers
  // true once the instrument confirmed it off; false when that could not be done. May take
  // as long as the connection's switch-off deadline. Must not throw.
  using SwitchOff = std::function<bool(int module, int id, const std::vector<int>& clear)>;
  void SetSwitchOff(SwitchOff switchOff);
  // Switches off now, on the calling thread, whatever is pending (dropped: its clears go
  // with this switch-off): a manual switch-off. Waits for an action under way first.
  bool SwitchOffNow(int module, int id);
  // This connection switched the enable at (module, id) on, or may have (a write that was not
  // confirmed): until a confirmed switch-off, a close switches it off.
  void NoteOwnEnable(int module, int id);
  // The user switched the enable at (module, id) on by hand: it stays on for them (a pending
  // re-disable is dropped, and an earlier failed switch-off no longer arms the next train's),
  // and the connection owns it until a confirmed switch-off.
  void NoteUserOn(int module, int id);
  // Where the enable is that this connection switched on (or switched off): false when it
  // never wrote one.
  bool OwnLocation(int* module, int* id) const;
  // The connection switched the enable on and has not seen it confirmed off since.
  bool OwesSwitchOff() const;
  // The last switch-off this slot made could not be confirmed.
  bool LastSwitchOffFailed() const;
  // Drops the pending write and ends the thread; later schedules are refused until Reopen().
  void Abandon() noexcept;
  void Reopen();

  // The pending write or null (for a look only: the thread may act on it at any time).
  StimEnableEvent* Get() const;
  bool Pending() const;
  // When the pending write is due (a default time point when none is pending).
  Clock::time_point Deadline() const;

  // A disable went out since the last ForgetSwitchedOff: until the instrument's echo
  // arrives, a cached enable of "on" is out of date.
  bool SwitchedOff() const;
  void ForgetSwitchedOff();

  // Keeps the timer from acting while held; waits for an action under way, and for a
  // switch-off that is due, to end first (a command that would switch the enable on never
  // overtakes an outstanding switch-off).
  class Hold {
   public:
    explicit Hold(StimEventSlot& slot);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // The hold waited for a switch-off that could not be confirmed.
    bool WaitedForFailedSwitchOff() const { return waitedForFailure_; }

   private:
    StimEventSlot& slot_;
    bool waitedForFailure_ = false;
  };

 private:
  void Loop();
  // Acts on the pending write; `hold` locks mutex_ on entry and on return.
  void ActLocked(std::unique_lock<std::mutex>& hold);
  // Runs a switch-off of (module, id) clearing `clear` with mutex_ released meanwhile; `hold`
  // locks it on entry and on return.
  bool SwitchOffLocked(std::unique_lock<std::mutex>& hold, int module, int id, const std::vector<int>& clear);
  bool DueSwitchOffLocked() const;
  void StopThread() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<StimEnableEvent> event_;
  Clock::time_point deadline_{};
  std::thread thread_;
  int holds_ = 0;
  bool acting_ = false;
  bool stop_ = false;
  bool closed_ = false;
  bool switchedOff_ = false;
  SwitchOff switchOff_;
  bool owed_ = false;  // the connection's enable is (or may be) on
  int ownModule_ = -1;  // -1: no enable written yet
  int ownId_ = -1;
  bool lastFailed_ = false;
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

// Schedules `event` on the current slot (StimEventSlot::Schedule): returns at once.
void StartStimEnableEvent(std::unique_ptr<StimEnableEvent> event);
// Ends the pending event without letting it act (it is woken at once) and frees it.
void AbandonStimEnableEvent();
