#include "platform/Thread.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace Platform {

int CurrentThreadId() {
#if defined(__linux__)
  return static_cast<int>(::syscall(SYS_gettid));
#else
  return -1;
#endif
}

// POSIX threads of an ordinary process have no levels of their own; the plug-in's command
// uses the per-thread nice value on Linux instead (see its handler).
int ThreadLevelValue(ThreadLevel) { return 0; }
bool SetThreadLevel(int, ThreadLevel) { return false; }
int GetThreadLevel(int) { return -1; }

}  // namespace Platform
