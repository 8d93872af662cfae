#pragma once
// Scheduling priority of the network receive thread (the thread that feeds the cache), in
// six levels. On Linux the levels are nice values of that thread (Linux keeps a nice value
// per thread): lowest 19, below 10, normal 0, above -5, highest -10, time-critical -20.
// Raising a thread above its current level needs privileges (CAP_SYS_NICE or RLIMIT_NICE);
// without them the change is refused.
#include <optional>

namespace KivoMexFcn {

enum PriorityLevel {
  kPriorityLowest = 0,
  kPriorityBelow,
  kPriorityNormal,
  kPriorityAbove,
  kPriorityHighest,
  kPriorityTimeCritical,
};

// The level's name as the 'priority' command takes and answers it.
const char* PriorityName(PriorityLevel level);
std::optional<PriorityLevel> PriorityFromName(const char* name);
// The platform's value for a level (the nice value on Linux), and back; a value between
// two levels has no level.
int PlatformPriority(PriorityLevel level);
std::optional<PriorityLevel> LevelFromPlatform(int value);

// What 'priority' raises when the current session has no live network thread (its link
// never started or has ended): the command never acts on the id of an ended thread.
extern const char* const kNoNetworkThread;

enum class PriorityChange { kDone, kRefused, kNoThread };

// False where the platform gives no per-thread priorities.
bool PrioritySupported();
// Sets the current session's live receive thread to `level`: kNoThread when there is no
// such thread, kRefused when the platform refuses the change. On Linux `ordinary` also puts
// the thread back into the ordinary class from the real-time one it raised itself to (the
// user's 'priority' command); without it a real-time thread keeps its class.
PriorityChange SetNetworkPriority(PriorityLevel level, bool ordinary = false);
// The level the live receive thread holds now; nothing when there is no such thread (then
// *noThread is set) or its priority is none of the six levels.
std::optional<PriorityLevel> GetNetworkPriority(bool* noThread = nullptr);

}  // namespace KivoMexFcn
