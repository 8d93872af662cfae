#pragma once
// What the intake fuzz targets share: a cache primed with the configuration of a coherent
// instrument (one stimulation-capable front end, analog, digital and wireless modules), and a
// round of queries over everything the cache answers, so that whatever the input filed is
// also read back.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cache/KivoCache.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoStreamNames.h"
#include "sim/InstrumentModel.h"

namespace fuzz {

inline const std::vector<std::vector<uint8_t>>& Configuration() {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    kivo::sim::InstrumentModel::Options o;
    o.frontEnds = 1;
    o.stimFrontEnds = 1;
    return kivo::sim::InstrumentModel(o).ConfigPackets(1);
  }();
  return packets;
}

inline void Queries(KivoCache& cache) {
  unsigned ids[600];
  char rows[12][128];
  float window[4 * 64];
  uint16_t calib[640];
  unsigned time = 0;
  const unsigned electrodes[4] = {0, 5, 31, 10241};
  (void)cache.GetStatus();
  (void)cache.GetTAVUTime();
  (void)cache.GetBadModules();
  (void)cache.RingBytesUsed();
  (void)cache.GetElecList(ids, 600, "");
  (void)cache.GetStimAddr();
  (void)cache.LookupModuleByLocation(0);
  (void)cache.GetGlobalStimEnable(nullptr, nullptr);
  (void)cache.GetDigIOSignalProp(reinterpret_cast<int*>(&ids[0]), reinterpret_cast<int*>(&ids[1]));
  (void)cache.GetOperators(ids, 600);
  (void)cache.GetTrialDescriptor(0);
  for (unsigned e : electrodes) {
    (void)cache.GetStreamStrings(rows, 12, static_cast<int>(e));
    (void)cache.GetFilterStrings(rows, 12, static_cast<int>(e));
    (void)cache.GetSignalEnableProp(static_cast<int>(e), kivo::streams::kSpike, nullptr, nullptr, nullptr);
    (void)cache.GetSignalEnableProp(static_cast<int>(e), kivo::streams::kRaw, nullptr, nullptr, nullptr);
    (void)cache.GetOutputStreamDesc(static_cast<int>(e), kivo::streams::kLfp);
    (void)cache.GetSpikeThreshValues(static_cast<int>(e), nullptr, nullptr);
    (void)cache.GetStimCalibData(static_cast<int>(e), calib, nullptr, nullptr);
    (void)cache.GetFastSettleSourceComboBox(static_cast<int>(e), nullptr, nullptr, rows, 12);
    (void)cache.GetSosFilterDesc(static_cast<int>(e), "Spike Filter", 1);
    (void)cache.GetSpikeConv(e);
    (void)cache.GetStimConv(e);
    try {
      (void)cache.HasStimRes(e);
    } catch (const std::runtime_error&) {
    }
  }
  // A ring holds at most 504 channels (what one packet can carry), so 16 rows fit here.
  static float rows16[16 * 504];
  (void)cache.GetContDataByModule(&time, rows16, 16, 1, kivo::streams::kRaw, 0, true);
  (void)cache.GetContDataByModule(&time, rows16, 16, 2, kivo::streams::kHiRes, 5, true);
  kivo::KivoSegmentDataPacketFixed segments[4];
  kivo::KivoDigitalEventPacket events[4];
  int sequences[4];
  (void)cache.GetDigitalInput(events, sequences, 4);
  for (unsigned e : electrodes) {
    (void)cache.GetSpikeData(segments, sequences, 4, e);
    (void)cache.GetStimData(segments, nullptr, 4, e);
  }
  (void)cache.GetContDataRaw(&time, window, 64, electrodes, 4, 0);
  (void)cache.GetContDataLFP(&time, window, 64, electrodes, 4, 0);
  (void)cache.GetContDataFloat(&time, window, 64, electrodes, 4, 0);
  (void)cache.GetContDataStatus(&time, window, 64, electrodes, 4, 0);
  try {
    (void)cache.GetSpikesByElec({0, 5, 31});
    (void)cache.GetStimCountsByElec({0, 5, 31});
  } catch (const std::runtime_error&) {
  }
  auto lock = cache.GetLock();
  auto& errors = cache.GetErrorBuffer(lock);
  while (errors.Size() > 0) (void)errors.Pop();
}

// A cache with that configuration filed.
inline void Prime(KivoCache& cache) {
  for (const auto& p : Configuration()) {
    const kivo::KivoPacket packet(p.data(), p.size());
    cache.ProcKivoPacket(&packet);
  }
}

}  // namespace fuzz
