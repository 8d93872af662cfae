/*
 * Builds the text of a progress note for a long wait, such as "waiting for X (3 s, 2 of 5
 * <unit>)...", and times the notes. Due is true once a new whole second has passed since the last
 * report.
 */
#include "connection/WaitProgress.h"

#include <cstdio>

namespace kivo {

std::string WaitProgressText(const WaitProgress& p) {
  char count[96] = "";
  if (p.unit != nullptr && p.total > 0)
    std::snprintf(count, sizeof count, ", %u of %u %s", p.done, p.total, p.unit);
  else if (p.unit != nullptr)
    std::snprintf(count, sizeof count, ", %u %s", p.done, p.unit);
  return std::string("waiting for ") + p.waitingFor + " (" + std::to_string(p.seconds) + " s" + count + ")...";
}

unsigned WaitProgressClock::Elapsed() const {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
}

bool WaitProgressClock::Due() const { return report_ && Elapsed() > reported_; }

void WaitProgressClock::Report(WaitProgress progress) {
  reported_ = Elapsed();
  // The second is recorded even when nothing goes out, and no note is sent within the first
  // second.
  if (!report_ || reported_ == 0) return;
  progress.seconds = reported_;
  report_(progress);
}

}  // namespace kivo
