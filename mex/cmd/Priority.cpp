// 'priority': reads or sets the scheduling priority of the network receive thread.
#include "kivomex/Priority.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#elif defined(_WIN32)
#include "platform/Thread.h"
#endif

#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// The same message is used when reading the level and when setting it.
const char* const kNoNetworkThread = "no network thread is running: the connection has no live link";

namespace {
// Ties each level to its name for 'priority' and to the nice value used off Windows.
struct LevelRow {
  PriorityLevel level;
  const char* name;
  int nice;
};
// PriorityName and the non-Windows PlatformPriority index this table by level, so its rows must
// stay in the order of the levels' values.
constexpr LevelRow kLevels[] = {
    {kPriorityLowest, "lowest", 19},  {kPriorityBelow, "below", 10},     {kPriorityNormal, "normal", 0},
    {kPriorityAbove, "above", -5},    {kPriorityHighest, "highest", -10}, {kPriorityTimeCritical, "time-critical", -20},
};

// Acts on the live network thread only: an id kept after its thread ended may name another.
template <typename Act>
bool OnNetworkThread(Act act) {
  // The result is whether WithNetworkThread ran the action. Callers read false as "no network
  // thread".
  return kv::WithNetworkThread([&act](int tid) { act(tid); });
}
}  // namespace

const char* PriorityName(PriorityLevel level) { return kLevels[level].name; }

// Names must match exactly, letter case included. Any other name gives nullopt.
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
// Off Windows a level is its nice value: "highest" gives -10.
int PlatformPriority(PriorityLevel level) { return kLevels[level].nice; }

// Only the six nice values in the table map back. A nice value set elsewhere, such as 5, gives
// nullopt, and 'priority' then returns nothing.
std::optional<PriorityLevel> LevelFromPlatform(int value) {
  for (const LevelRow& row : kLevels)
    if (row.nice == value) return row.level;
  return std::nullopt;
}
#endif

#if defined(__linux__)
bool PrioritySupported() { return true; }

PriorityChange SetNetworkPriority(PriorityLevel level, bool ordinary) {
  bool set = false;
  if (!OnNetworkThread([&](int tid) {
        // A level asked for is a nice value of the ordinary class: the thread leaves the
        // real-time class it raised itself to at its start.
        if (ordinary) {
          sched_param normal{};
          ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER, &normal);
        }
        // With PRIO_PROCESS and a thread id, Linux sets that one thread's nice value. If the call
        // fails, for example when lowering nice is not permitted, the result is kRefused.
        set = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), PlatformPriority(level)) == 0;
      }))
    return PriorityChange::kNoThread;
  return set ? PriorityChange::kDone : PriorityChange::kRefused;
}

std::optional<PriorityLevel> GetNetworkPriority(bool* noThread) {
  std::optional<PriorityLevel> level;
  const bool live = OnNetworkThread([&](int tid) {
    // getpriority can validly return -1, so errno is cleared first. Only -1 with errno set counts
    // as a failure, and it leaves level empty.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice != -1 || errno == 0) level = LevelFromPlatform(nice);
  });
  if (noThread != nullptr) *noThread = !live;
  return level;
}
#elif defined(_WIN32)
bool PrioritySupported() { return true; }

PriorityChange SetNetworkPriority(PriorityLevel level, bool ordinary) {
  (void)ordinary;  // Windows has one class of thread priorities
  bool set = false;
  if (!OnNetworkThread([&](int tid) { set = Platform::SetThreadLevel(tid, static_cast<Platform::ThreadLevel>(level)); }))
    return PriorityChange::kNoThread;
  return set ? PriorityChange::kDone : PriorityChange::kRefused;
}

std::optional<PriorityLevel> GetNetworkPriority(bool* noThread) {
  int value = -1;
  const bool live = OnNetworkThread([&](int tid) { value = Platform::GetThreadLevel(tid); });
  if (noThread != nullptr) *noThread = !live;
  // value stays -1 when no thread ran the action. A negative value gives nullopt.
  if (value < 0) return std::nullopt;
  // Levels are cast directly between PriorityLevel and Platform::ThreadLevel, in both directions.
  return static_cast<PriorityLevel>(value);
}
#else
bool PrioritySupported() { return false; }
PriorityChange SetNetworkPriority(PriorityLevel, bool) { return PriorityChange::kRefused; }
std::optional<PriorityLevel> GetNetworkPriority(bool* noThread) {
  if (noThread != nullptr) *noThread = false;
  return std::nullopt;
}
#endif

void Priority(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (!PrioritySupported()) Raise(ErrId::kRefused, "\"priority\" is only supported in Windows");
  // With no argument the level is read. With no thread the command raises; a level that does not
  // map returns no output.
  if (nrhs < 2) {
    bool noThread = false;
    const auto level = GetNetworkPriority(&noThread);
    if (noThread) Raise(ErrId::kNotConnected, kNoNetworkThread);
    if (level) SetOutput(nlhs, plhs, 0, mxCreateString(PriorityName(*level)));
    return;
  }
  std::string name;
  if (ReadString(prhs[1], 10240, &name) != 0) Raise(ErrId::kBadArgument, "priority must be string\n");
  const auto level = PriorityFromName(name.c_str());
  if (!level)
    Raise(ErrId::kBadArgument, "Invalid error string.  Must be: 'time-critical', 'highest', 'above', 'normal', 'below', and 'lowest'");
  // Every outcome either returns or raises. The Priority command always passes true, leaving the
  // real-time class.
  switch (SetNetworkPriority(*level, true)) {
    case PriorityChange::kDone: return;
    case PriorityChange::kNoThread: Raise(ErrId::kNotConnected, kNoNetworkThread);
    case PriorityChange::kRefused: Raise(ErrId::kInternal, "failed ot set thread priority");
  }
}

}  // namespace KivoMexFcn
