#pragma once
// A bare 12-byte property request (size 3, processor, module, property id; 255 / 255 /
// 0xFFFF are the wildcards), as the tests send it to the simulated instrument.
#include <cstdint>
#include <vector>

#include "protocol/KivoPacket.h"

inline std::vector<uint8_t> RequestPacket(uint8_t processor, uint8_t module, uint16_t id) {
  std::vector<uint8_t> p(kivo::kHeaderBytes, 0);
  kivo::WriteHeader(p.data(), 3, 0, processor, module, id);
  return p;
}
