#pragma once
// The command table: command strings in the order they are compared (exact, case-sensitive
// equality with the whole string), each with its handler.
#include <cstddef>

#include "kivomex/Handlers.h"

namespace KivoMexFcn {

struct Command {
  const char* name;
  Handler handler;
};

// The table; `count` receives its length.
const Command* Commands(size_t* count);
// The handler of `name`, or null.
Handler FindCommand(const char* name);
// Whether `name` reads streamed data ('time', 'cont', 'cont-adc', 'spike', 'stimdata',
// 'digin'): the commands that the start-up option 'stale' guards.
bool IsDataCommand(const char* name);

}  // namespace KivoMexFcn
