#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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

ReceiveScheduling RaiseReceiveThread() {
#if defined(__linux__)
  sched_param param{};
  param.sched_priority = kReceiveRealTimePriority;
  if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0) return ReceiveScheduling::kRealTime;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), kReceiveNice) == 0)
    return ReceiveScheduling::kNice;
#endif
  return ReceiveScheduling::kNormal;
}

}  // namespace Platform
