#pragma once
// Thread facts the standard library does not give: the operating system's thread id and the
// six scheduling levels of a thread (lowest, below normal, normal, above normal, highest,
// time-critical), mapped to what the platform offers.

namespace Platform {

// The calling thread's operating-system id (-1 where the platform gives none).
int CurrentThreadId();

enum ThreadLevel { kLevelLowest, kLevelBelow, kLevelNormal, kLevelAbove, kLevelHighest, kLevelTimeCritical };
constexpr int kThreadLevels = 6;

// The platform's own value for a level (a Windows thread priority).
int ThreadLevelValue(ThreadLevel level);
// Sets or reads the level of the thread with the given id; false / -1 when the thread is
// gone, the change is refused or the current value is none of the six.
bool SetThreadLevel(int threadId, ThreadLevel level);
int GetThreadLevel(int threadId);

// How a link's network thread is scheduled: it raises itself as far as the process may, so
// that a datagram is filed within a fraction of a millisecond of its arrival even while other
// work keeps the cores busy. The thread spends nearly all its time waiting in poll, so a
// raised class costs other work only the thread's own short runs.
enum class ReceiveScheduling {
  kRealTime,  // Linux: SCHED_FIFO at priority kReceiveRealTimePriority (CAP_SYS_NICE or RLIMIT_RTPRIO)
  kNice,      // Linux: nice kReceiveNice for the thread (where real time is refused)
  kHighest,   // Windows: THREAD_PRIORITY_HIGHEST
  kNormal,    // nothing allowed or nothing to raise: as the process's other threads
};
constexpr int kReceiveRealTimePriority = 1;  // the lowest real-time priority: above all ordinary work
constexpr int kReceiveNice = -10;
// Raises the calling thread (the network thread, once at its start); answers what it got.
ReceiveScheduling RaiseReceiveThread();
// "real-time (FIFO 1)", "nice -10", "highest", "normal".
inline const char* ReceiveSchedulingText(ReceiveScheduling s) {
  switch (s) {
    case ReceiveScheduling::kRealTime: return "real-time (FIFO 1)";
    case ReceiveScheduling::kNice: return "nice -10";
    case ReceiveScheduling::kHighest: return "highest";
    case ReceiveScheduling::kNormal: break;
  }
  return "normal";
}

}  // namespace Platform
