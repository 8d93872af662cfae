// 'priority': reads or sets the scheduling priority of the network receive thread.
#include "kivomex/Priority.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#elif defined(_WIN32)
#include "platform/Thread.h"
#endif

#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
struct LevelRow {
  PriorityLevel level;
  const char* name;
  int nice;
};
constexpr LevelRow kLevels[] = {
    {kPriorityLowest, "lowest", 19},  {kPriorityBelow, "below", 10},     {kPriorityNormal, "normal", 0},
    {kPriorityAbove, "above", -5},    {kPriorityHighest, "highest", -10}, {kPriorityTimeCritical, "time-critical", -20},
};

int NetworkThread() { return kv::NetworkThreadId(); }
}  // namespace

const char* PriorityName(PriorityLevel level) { return kLevels[level].name; }

std::optional<PriorityLevel> PriorityFromName(const char* name) {
  for (const LevelRow& row : kLevels)
    if (std::strcmp(row.name, name) == 0) return row.level;
  return std::nullopt;
}

#if defined(_WIN32)
// Windows: the six thread priorities, from THREAD_PRIORITY_LOWEST to _TIME_CRITICAL.
int PlatformPriority(PriorityLevel level) { return Platform::ThreadLevelValue(static_cast<Platform::ThreadLevel>(level)); }

std::optional<PriorityLevel> LevelFromPlatform(int value) {
  for (const LevelRow& row : kLevels)
    if (PlatformPriority(row.level) == value) return row.level;
  return std::nullopt;
}
#else
int PlatformPriority(PriorityLevel level) { return kLevels[level].nice; }

std::optional<PriorityLevel> LevelFromPlatform(int value) {
  for (const LevelRow& row : kLevels)
    if (row.nice == value) return row.level;
  return std::nullopt;
}
#endif

#if defined(__linux__)
bool PrioritySupported() { return true; }

bool SetNetworkPriority(PriorityLevel level) {
  const int tid = NetworkThread();
  if (tid <= 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), PlatformPriority(level)) == 0;
}

std::optional<PriorityLevel> GetNetworkPriority() {
  const int tid = NetworkThread();
  if (tid <= 0) return std::nullopt;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return std::nullopt;
  return LevelFromPlatform(nice);
}
#elif defined(_WIN32)
bool PrioritySupported() { return true; }

bool SetNetworkPriority(PriorityLevel level) {
  return Platform::SetThreadLevel(NetworkThread(), static_cast<Platform::ThreadLevel>(level));
}

std::optional<PriorityLevel> GetNetworkPriority() {
  const int level = Platform::GetThreadLevel(NetworkThread());
  if (level < 0) return std::nullopt;
  return static_cast<PriorityLevel>(level);
}
#else
bool PrioritySupported() { return false; }
bool SetNetworkPriority(PriorityLevel) { return false; }
std::optional<PriorityLevel> GetNetworkPriority() { return std::nullopt; }
#endif

void Priority(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (!PrioritySupported()) Raise(ErrId::kRefused, "\"priority\" is only supported in Windows");
  if (nrhs < 2) {
    if (const auto level = GetNetworkPriority()) SetOutput(nlhs, plhs, 0, mxCreateString(PriorityName(*level)));
    return;
  }
  std::string name;
  if (ReadString(prhs[1], 10240, &name) != 0) Raise(ErrId::kBadArgument, "priority must be string\n");
  const auto level = PriorityFromName(name.c_str());
  if (!level)
    Raise(ErrId::kBadArgument, "Invalid error string.  Must be: 'time-critical', 'highest', 'above', 'normal', 'below', and 'lowest'");
  if (!SetNetworkPriority(*level)) Raise(ErrId::kInternal, "failed ot set thread priority");
}

}  // namespace KivoMexFcn
