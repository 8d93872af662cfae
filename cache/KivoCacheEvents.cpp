// Spike, stimulation and digital-event queries. Every read empties the buffer it reads, so
// each event reaches a caller once; every query holds the cache lock from the electrode
// lookup to the buffer's clear.
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cache/KivoCache.h"
#include "cache/KivoError.h"
#include "protocol/KivoStreamNames.h"
#include "protocol/Diagnostics.h"

// Segment streams ("spk", "stim") are one per channel of a front end, the short name
// registered with the stream number of channel 0.

// The segment buffer of an electrode's spikes (module m + 1) or stimulation waveforms
// (module m); null when the module, the stream name or the buffer is missing.
SegmentDataBuffer* KivoCache::SegmentBufferLocked(unsigned electrode, bool stim,
                                                  const char* function) {
  const int m = HWModuleLocked(electrode);
  if (m < 0) throw std::runtime_error(kv::err(function, "Could not find electrode"));
  const ModuleData* md = Module(static_cast<unsigned>(m) + (stim ? 0u : 1u));
  if (!md) return nullptr;
  const int s = md->GetStreamId(stim ? kivo::streams::kStim : kivo::streams::kSpike);
  if (s < 0) return nullptr;
  return md->GetSpikeDataBuffer(static_cast<unsigned>(s) + kivo::FrontEndChannel(electrode));
}

KivoCache::SegmentBlock KivoCache::GetSegmentBlock(unsigned electrode, bool stim) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  SegmentDataBuffer* b = SegmentBufferLocked(electrode, stim, "GetSegmentBlock");
  return b ? b->GetEventPackets() : SegmentBlock{};
}

KivoCache::SegmentCounts KivoCache::GetSegmentCountByElec(unsigned electrode, bool stim) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  SegmentDataBuffer* b = SegmentBufferLocked(electrode, stim, "GetSegmentCountByElec");
  return b ? b->GetEventCount() : SegmentCounts{0, 0};
}

namespace {

// The list forms: the whole list under one taking of the lock. An unknown electrode ends
// the call with its exception; the buffers read before it stay emptied.
template <typename Result, typename Read>
std::vector<Result> ForEachElectrode(const std::vector<unsigned>& electrodes, Read read) {
  std::vector<Result> results;
  results.reserve(electrodes.size());
  for (const unsigned e : electrodes) results.push_back(read(e));
  return results;
}

}  // namespace

std::vector<KivoCache::SegmentBlock> KivoCache::GetSpikesByElec(std::vector<unsigned> electrodes) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ForEachElectrode<SegmentBlock>(electrodes, [this](unsigned e) {
    SegmentDataBuffer* b = SegmentBufferLocked(e, false, "GetSegmentBlock");
    return b ? b->GetEventPackets() : SegmentBlock{};
  });
}

std::vector<KivoCache::SegmentBlock> KivoCache::GetStimDataByElec(std::vector<unsigned> electrodes) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ForEachElectrode<SegmentBlock>(electrodes, [this](unsigned e) {
    SegmentDataBuffer* b = SegmentBufferLocked(e, true, "GetSegmentBlock");
    return b ? b->GetEventPackets() : SegmentBlock{};
  });
}

std::vector<KivoCache::SegmentCounts> KivoCache::GetSpikeCountsByElec(
    std::vector<unsigned> electrodes) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ForEachElectrode<SegmentCounts>(electrodes, [this](unsigned e) {
    SegmentDataBuffer* b = SegmentBufferLocked(e, false, "GetSegmentCountByElec");
    return b ? b->GetEventCount() : SegmentCounts{0, 0};
  });
}

std::vector<KivoCache::SegmentCounts> KivoCache::GetStimCountsByElec(
    std::vector<unsigned> electrodes) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return ForEachElectrode<SegmentCounts>(electrodes, [this](unsigned e) {
    SegmentDataBuffer* b = SegmentBufferLocked(e, true, "GetSegmentCountByElec");
    return b ? b->GetEventCount() : SegmentCounts{0, 0};
  });
}

int KivoCache::SegmentDataLocked(kivo::KivoSegmentDataPacketFixed* out, int* sequences,
                                 unsigned max, unsigned module, unsigned stream) {
  const ModuleData* md = Module(module);
  if (!md) return 0;
  SegmentDataBuffer* b = md->GetSpikeDataBuffer(stream);
  if (!b) {
    kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "KivoCache::GetSegmentData - invalid stream");
    return -1;
  }
  return static_cast<int>(b->GetEventPackets(out, sequences, max));
}

int KivoCache::GetSegmentData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                              unsigned module, unsigned stream) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  return SegmentDataLocked(out, sequences, max, module, stream);
}

int KivoCache::GetSpikeData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                            unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int m = HWModuleLocked(electrode);
  if (m < 0) return -1;
  const unsigned module = static_cast<unsigned>(m) + 1;
  const ModuleData* md = Module(module);
  if (!md) return -1;
  const int s = md->GetStreamId(kivo::streams::kSpike);
  if (s < 0) return -1;
  return SegmentDataLocked(out, sequences, max, module, static_cast<unsigned>(s) + kivo::FrontEndChannel(electrode));
}

int KivoCache::GetStimData(kivo::KivoSegmentDataPacketFixed* out, int* sequences, unsigned max,
                           unsigned electrode) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const int m = HWModuleLocked(electrode);
  if (m < 0) return -1;
  const auto module = static_cast<unsigned>(m);
  const ModuleData* md = Module(module);
  if (!md) return -1;
  const int s = md->GetStreamId(kivo::streams::kStim);
  if (s < 0) return 0;
  return SegmentDataLocked(out, sequences, max, module, static_cast<unsigned>(s) + kivo::FrontEndChannel(electrode));
}

int KivoCache::GetDigitalInput(kivo::KivoDigitalEventPacket* out, int* sequences, unsigned max) {
  std::lock_guard<CacheMutex> lock(cacheMutex);
  const ModuleData* md = Module(kDigitalModule);
  if (!md) return 0;
  DigitalEventBuffer* b = md->GetEventDataBuffer();
  return b ? static_cast<int>(b->GetEventPackets(out, sequences, max)) : 0;
}
