#pragma once
// Progress of the long waits that run on the caller's thread (the start-up handshake, an
// impedance measurement, a transceiver answer), for the callers that show it: the MATLAB
// console, kivostat. A wait that ends within its first second says nothing; a longer one
// says where it is once a second, always on the thread that waits (never the network
// thread), so a host that may only be called from its own thread can print it.
#include <chrono>
#include <functional>
#include <string>

namespace kivo {

// Where a wait stands.
struct WaitProgress {
  const char* waitingFor = "";  // "the instrument's configuration", ...
  unsigned seconds = 0;         // whole seconds waited so far
  unsigned done = 0;            // how far it got: `done` of `total` `unit`
  unsigned total = 0;           // 0: no total known (then `done` alone is shown)
  const char* unit = nullptr;   // null: no count at all
};

// The line a caller shows, without a prefix or newline:
// "waiting for the instrument's configuration (2 s, 14 of 38 modules)...".
std::string WaitProgressText(const WaitProgress& progress);

// Called on the waiting thread, at most once a second, from the first second on.
using WaitProgressFn = std::function<void(const WaitProgress&)>;

// Times one wait (of one or several steps) from its construction and tells `report` where
// it is once a second after the first. Its owner polls Due() in the wait's loop (cheap: it
// reads the clock) and, when it answers true, says where the wait is with Report().
class WaitProgressClock {
 public:
  explicit WaitProgressClock(WaitProgressFn report) : report_(std::move(report)) {}
  // A report is due: a reporter is set and another whole second has passed.
  bool Due() const;
  // Reports `progress` (its `seconds` filled in here) and counts the second as reported.
  void Report(WaitProgress progress);
  // The two together, for waits whose position costs nothing to state.
  void Tick(const WaitProgress& progress) {
    if (Due()) Report(progress);
  }

 private:
  using Clock = std::chrono::steady_clock;
  unsigned Elapsed() const;
  WaitProgressFn report_;
  Clock::time_point start_ = Clock::now();
  unsigned reported_ = 0;  // whole seconds already reported
};

}  // namespace kivo
