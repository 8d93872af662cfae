// The cache's intake under arbitrary packets: a cache primed with the configuration of a
// coherent instrument (one front end, analog, digital and wireless modules) receives the
// input cut into packets by their size bytes (short and truncated ones included), then
// answers a round of queries. Nothing may read or write out of bounds, hang or grow
// without bound; the ring budget is small so that absurd descriptors meet it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "FuzzCache.h"
#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoPacket.h"
#include "sim/InstrumentModel.h"

namespace {

constexpr size_t kFuzzRingBudget = size_t{256} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KivoCache cache(kFuzzRingBudget);
  fuzz::Prime(cache);
  // Cut the input by its size bytes; a size below the header or past the end still makes
  // a (short) packet of what is there.
  std::vector<kivo::KivoPacket> batch;
  size_t pos = 0;
  while (pos < size) {
    const size_t declared = static_cast<size_t>(data[pos]) * 4;
    const size_t len = std::min(declared < 1 ? size_t{1} : declared, size - pos);
    batch.emplace_back(data + pos, len);
    pos += len;
  }
  // The first half one by one, the rest as one batch, as a link hands them over.
  const size_t half = batch.size() / 2;
  for (size_t i = 0; i < half; ++i) cache.ProcKivoPacket(&batch[i]);
  if (batch.size() > half) cache.ProcKivoPackets(batch.data() + half, batch.size() - half);
  fuzz::Queries(cache);
  return 0;
}
