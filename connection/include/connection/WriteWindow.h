#pragma once
// One command's confirmed writes with several in flight at once. Each write is confirmed as
// KivoSendAndRecv confirms one (the payload sent, its own echo awaited for the write's own
// time-out, the echo's value compared; the cache's copy keeps the value last reported
// meanwhile), but the next write goes out without waiting for the echo of the one before,
// up to `depth` writes awaiting their echo.
//
// Rules:
// - writes go out in the order they are given, each exactly once;
// - a write to a property that still has a write in flight waits for that one's echo first,
//   so that an echo always answers the one write it belongs to;
// - the first write that fails (no echo within its time-out, an echo carrying another
//   value, a write the client cannot queue, the session closing) ends the window: nothing
//   more is sent, every later call answers false at once. Writes already in flight then
//   are not waited for (the instrument may still take them; their cache copies show what
//   it last reported, as after a single write that timed out).
//
// Waits sleep on the cache's filing signal: a check right after each send and whenever the
// receive thread files a configuration packet, and at least every 50 ms. One thread uses a
// window; it lives for one command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cache/KivoCache.h"
#include "client/KivoClient.h"

namespace kivo {
class Session;
}

class WriteWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultDepth = 32;
  static constexpr unsigned kDefaultTimeout = 1000;  // milliseconds, per write

  // A null client or cache means the current session's own (held for as long as the window
  // lives; without a session every write fails at once).
  explicit WriteWindow(KivoClient* client = nullptr, KivoCache* cache = nullptr,
                       unsigned timeoutMs = kDefaultTimeout, size_t depth = kDefaultDepth);
  ~WriteWindow();
  WriteWindow(const WriteWindow&) = delete;
  WriteWindow& operator=(const WriteWindow&) = delete;

  // A KivoBool with `value`, confirmed when the echo carries `value`.
  bool SendBool(unsigned module, unsigned propertyId, bool value);
  // A KivoComboBox (`length` bytes, at most 140 sent), confirmed when the echo carries its
  // selection (uint16 at 4).
  bool SendComboBox(const uint8_t* box, size_t length, unsigned module, unsigned propertyId);
  // Whether a write to (module, propertyId) awaits its echo.
  bool Pending(unsigned module, unsigned propertyId) const { return InFlight(module, propertyId); }
  // Waits until no write to (module, propertyId) is in flight. False once the window failed.
  bool Settle(unsigned module, unsigned propertyId);
  // Waits for every write in flight. True when every write was confirmed.
  bool Finish();

  bool Failed() const { return failed_; }
  // True when the window ended because the session closed.
  bool Closed() const { return closed_; }
  // The property of the write that failed (valid when Failed()).
  unsigned FailedModule() const { return failedModule_; }
  unsigned FailedProperty() const { return failedProperty_; }
  // Writes sent so far, and writes in flight now.
  size_t Sent() const { return sent_; }
  size_t InFlightCount() const { return pending_.size(); }

  // The longest sleep between two checks (50 ms). Tests lengthen it so that only the
  // filings' wake-ups can end a wait.
  void SetRecheck(Clock::duration recheck) { recheck_ = recheck; }

 private:
  struct Write {
    unsigned module = 0;
    unsigned id = 0;
    uint8_t want[2] = {0, 0};  // the value the echo must carry at offset 4
    size_t wantBytes = 0;
    KivoCache::EchoMark mark;  // echoes stamped before the write confirm nothing
    Clock::time_point deadline;
  };

  bool Send(const uint8_t* payload, size_t length, unsigned module, unsigned id, const uint8_t* want, size_t wantBytes);
  // Waits until `enough()` holds over the writes in flight, or the window fails.
  template <typename Enough>
  bool Await(Enough enough);
  // One look at the cache for every write in flight: confirmed writes leave the window, a
  // wrong value fails it.
  void Look();
  void Fail(unsigned module, unsigned id);
  bool InFlight(unsigned module, unsigned id) const;
  bool Closing() const;

  std::shared_ptr<kivo::Session> session_;
  KivoClient* client_;
  KivoCache* cache_;
  unsigned timeout_;
  size_t depth_;
  Clock::duration recheck_ = std::chrono::milliseconds(50);
  std::vector<Write> pending_;
  size_t sent_ = 0;
  bool failed_ = false;
  bool closed_ = false;
  unsigned failedModule_ = 0;
  unsigned failedProperty_ = 0;
};
