/*
 * Maps the six thread levels to Windows thread priorities through one table, which setting,
 * reading and the value lookup all index. The network thread raises itself to the highest
 * priority.
 */
#include "platform/Thread.h"

#include <windows.h>

namespace Platform {

namespace {
constexpr int kValues[kThreadLevels] = {THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                         THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL,
                                         THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
}  // namespace

int CurrentThreadId() { return static_cast<int>(::GetCurrentThreadId()); }

int ThreadLevelValue(ThreadLevel level) { return kValues[level]; }

bool SetThreadLevel(int threadId, ThreadLevel level) {
  // Ids of zero or below and levels outside the table are refused before any handle is opened.
  if (threadId <= 0 || level < 0 || level >= kThreadLevels) return false;
  HANDLE thread = ::OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(threadId));
  if (thread == nullptr) return false;
  const bool ok = ::SetThreadPriority(thread, kValues[level]) != 0;
  ::CloseHandle(thread);
  // The handle is closed whether or not the change took.
  return ok;
}

ReceiveScheduling RaiseReceiveThread() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0 ? ReceiveScheduling::kHighest
                                                                               : ReceiveScheduling::kNormal;
}

int GetThreadLevel(int threadId) {
  if (threadId <= 0) return -1;
  HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(threadId));
  if (thread == nullptr) return -1;
  const int value = ::GetThreadPriority(thread);
  ::CloseHandle(thread);
  // A priority that matches none of the six levels reads as -1; a match returns the level's index.
  for (int i = 0; i < kThreadLevels; ++i)
    if (kValues[i] == value) return i;
  return -1;
}

}  // namespace Platform
