#pragma once
// Where an electrode's stimulation control property lives: (module id, property id).
#include <cstdint>

struct PropertyLocation {
  uint32_t module = 0;
  uint32_t id = 0;
};
