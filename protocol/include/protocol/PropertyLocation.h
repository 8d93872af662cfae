#pragma once
// Where an electrode's stimulation control property lives: (module id, property id). The
// cache maps electrodes to it and the client addresses stimulation writes with it.
#include <cstdint>

namespace kivo {

struct PropertyLocation {
  uint32_t module = 0;
  uint32_t id = 0;  // property id within the module
};

}  // namespace kivo

// The cache and client classes live at global scope and name it unqualified.
using kivo::PropertyLocation;
