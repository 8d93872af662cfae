#pragma once
// Confirmed writes and operator queries: a write is confirmed by the instrument's echo of the
// property, which the network thread files into the cache; the same polling answers which
// Lorvel operators are present and exchanges recording trial descriptors with them.
//
// Every wait works the same way: the first check right after the request is sent, then a
// check as soon as the receive thread files a configuration packet (the echo wakes the wait
// at once) and at least every 50 ms, until the time-out is reached (1000 ms without any
// filing: 20 checks and failure after 1000 ms; 0: no check at all). When the session closes
// the wait ends at once with its failure (Closed() then tells); likewise when the host
// interrupts the command that waits (Interrupted(), connection/HostPoll.h). Checks take the
// cache lock only while they look; nothing is held while sleeping.
//
// Short-lived: callers make one per operation, on their own thread (a MATLAB command, a
// library call). It lives here, above cache, client and links, because a null client or
// cache means the current session's own (held for as long as this object lives) and
// because the operator queries ask the open link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "cache/KivoCache.h"
#include "client/KivoClient.h"

namespace kivo {
class Session;
}

class KivoSendAndRecv {
 public:
  static constexpr unsigned kInterval = 50;         // milliseconds between checks
  static constexpr unsigned kDefaultTimeout = 1000;  // what the commands use
  static constexpr unsigned kMaxOperators = 128;     // operator list read from the cache
  // Operators answer trial descriptor requests and writes from this processor; the cache
  // files the answer there.
  static constexpr unsigned kTrialDescriptorAddress = kivo::kTrialDescriptorProcessor;  // 150
  static constexpr size_t kTrialDescBytes = KivoClient::kTrialDescBytes;                 // 874

  // A null client or cache means the current session's own (none when no session is open:
  // every operation then fails at once).
  explicit KivoSendAndRecv(KivoClient* client = nullptr, KivoCache* cache = nullptr,
                           unsigned timeoutMs = kDefaultTimeout);
  virtual ~KivoSendAndRecv() = default;

  // Confirmed write: sends the caller's payload to (module, propertyId) and waits for the
  // echo, a report of the property that the cache filed after the write left and that is
  // stamped at or after the newest instrument time seen then (KivoCache::EchoIsFresh).
  // The cache's copy is never blanked: a read during the write, or after one that timed
  // out, answers the value the instrument last reported. L = the cache's stored length of
  // the property; at most L bytes of `payload` are sent, and on success at most L bytes of
  // the instrument's answer are copied back into it (the copy is made under the cache
  // lock). `capacity` is the size of the caller's buffer: nothing is read or written past
  // it. False on time-out, or when the write could not be sent.
  bool SendKivoProperty(void* payload, size_t capacity, unsigned module, unsigned propertyId);
  bool SendKivoProperty(std::vector<uint8_t>& payload, unsigned module, unsigned propertyId) {
    return SendKivoProperty(payload.data(), payload.size(), module, propertyId);
  }

  // A KivoBool written and confirmed: true only when the echo came and carries `value`.
  bool SendBool(unsigned module, unsigned propertyId, bool value);
  // A KivoComboBox (140 bytes in `box`) written and confirmed: true only when the echo came
  // and its selection (uint16 at 4) is the one written. `box` then holds the answer.
  bool SendComboBox(uint8_t* box, size_t capacity, unsigned module, unsigned propertyId);
  bool SendComboBox(std::vector<uint8_t>& box, unsigned module, unsigned propertyId) {
    return SendComboBox(box.data(), box.size(), module, propertyId);
  }

  // Is operator n present? Polls the cache's operator list; after the first check that
  // misses it, asks for everything on the UDP link, or connects to the operator on the TCP
  // link (answering true as soon as that connection is made).
  bool QueryOperator(unsigned n) const;
  // TCP link only: connects to operator n and asks it for its trial descriptor.
  bool AddOperator(unsigned n);
  // TCP link only: the connected operators' numbers, ascending, at most `max` of them; 0 on
  // any other link.
  unsigned GetOperators(unsigned* out, unsigned max) const;
  // The operator to address: on the TCP link the lowest connected one (no waiting); else the
  // first the cache knows, polling (and asking for everything after the first miss). 0: none.
  unsigned GetTopOperator() const;
  // Exchanges the recording trial descriptor with operator n (0: GetTopOperator()). Sends
  // `in` (874 bytes; null asks for the operator's descriptor), then waits for the operator's
  // answer and copies its 874 bytes into `out` (when not null). It first looks after a pause
  // of the whole 50 ms (an answer to an earlier request may land first); later pauses end at
  // a filing. False when the client refuses
  // (n outside 128..254, no such operator) or on time-out. `in` may be `out`.
  bool SendTrialDesc(uint8_t* out, const uint8_t* in, unsigned n) const;

  static void SleepMs(unsigned ms);
  // Before a confirmed write of (module, id) leaves: while the property's stored report is
  // stamped in the newest tick the instrument's packets have shown, waits (a tick-sized step
  // at a time, at most kTickWaitMs, ending early when `closing` answers true) for its clock
  // to move on, so that the write's answer cannot share a tick, and bytes, with an earlier
  // report and be taken for its copy (KivoCache::ReportInNewestTick). With a steady stream
  // that is about one tick (33 us), so a closed loop's write is not held up for a whole
  // millisecond; a silent instrument costs the whole wait once.
  static constexpr unsigned kTickWaitMs = 50;
  static constexpr std::chrono::microseconds kTickStep{40};
  template <typename Closing>
  static void AwaitNewTick(KivoCache& cache, unsigned module, unsigned id, Closing closing) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickWaitMs);
    while (cache.ReportInNewestTick(module, id) && !closing() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(kTickStep);
  }

  // How many checks the last wait made (for diagnostics and tests).
  unsigned LastChecks() const { return checks_; }
  unsigned Timeout() const { return timeout_; }
  // True when the last operation ended because the session closed.
  bool Closed() const { return closed_; }
  // True when the last wait ended because the host interrupted the calling thread's command
  // (connection/HostPoll.h); it ended at its next check, with its failure.
  bool Interrupted() const { return interrupted_; }

 protected:
  // The pause between two checks: up to `ms`, ended early by a filing or the close. With
  // NowMs, tests replace it to run the waits on a clock of their own.
  virtual void Pause(unsigned ms) const;
  // Milliseconds on the waits' clock.
  virtual double NowMs() const;

 private:
  // Polls `satisfied` as described above; `afterFirstMiss` runs once, after the first check
  // that is not satisfied, and ends the wait successfully when it answers true.
  template <typename Satisfied, typename AfterFirstMiss>
  bool Poll(Satisfied satisfied, AfterFirstMiss afterFirstMiss) const;
  template <typename Satisfied>
  bool Poll(Satisfied satisfied) const {
    return Poll(satisfied, [] { return false; });
  }
  std::vector<unsigned> CachedOperators() const;

  bool Closing() const;

  // The link the client's packets leave by (kNoNetwork without a client).
  int LinkKind() const;
  std::shared_ptr<kivo::Session> session_;  // held when the client or cache is the session's
  KivoClient* client_;
  KivoCache* cache_;
  unsigned timeout_;
  unsigned interval_ = kInterval;
  mutable unsigned checks_ = 0;
  mutable bool closed_ = false;
  mutable bool interrupted_ = false;
  mutable bool settleFirst_ = false;  // the wait pauses before its first look, whatever is filed
  mutable FilingSignal::Waiter* waiter_ = nullptr;  // of the wait in progress
};
