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

}  // namespace Platform
