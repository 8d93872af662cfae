/*
 * Runs request-and-answer exchanges with a single module through the cache: impedance measurement,
 * transceiver enable, status read and command. Each exchange looks up the property ids it needs
 * under the cache lock and zeroes the cached count (uint16 at 6) of the property that will carry
 * the answer. It then sends a packet built by Request and polls that count until it reaches the
 * expected value or the checks run out, reporting to a WaitProgressClock. The answer is then
 * copied out of the cache. A failure prints a diagnostic and answers -1.
 */
#include "connection/ModuleExchanges.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/KivoCache.h"
#include "cache/ModuleData.h"
#include "client/KivoClient.h"
#include "connection/KivoSendAndRecv.h"
#include "network/NetworkState.h"
#include "protocol/ByteView.h"

namespace KivoModuleExchange {

namespace {

constexpr uint32_t kOverflowBits = 0x7F7F0001u;
constexpr uint32_t kUnderflowBits = 0x7F7F0002u;
constexpr uint32_t kNaNBits = 0x7FC00000u;
constexpr uint16_t kChannelCurrent = 300;
constexpr uint8_t kWordArrayType = 24;
constexpr uint8_t kTransceiverCommandType = 32;
constexpr unsigned kStatusWords = 32;
constexpr unsigned kFrontEnds = 16;

// Prints "name: " and then the formatted text to stderr; no newline is added, so the format must
// carry its own.
void ErrMsg(const char* name, const char* format, ...) {
  std::fprintf(stderr, "%s: ", name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Stops a wait early: the configuration changed, so the ids may no longer mean the same.
bool WaitBroken(KivoCache& cache) { return cache.GetStatus() == 4; }

// The count (uint16 at 6) of the cached property, read under the cache lock.
unsigned CachedCount(KivoCache& cache, unsigned module, unsigned id) {
  // CopyKivoProperty takes its copy under the lock, so the wait itself holds no lock. A missing
  // property, or one too short to hold offset 6, reads as count 0.
  const CachedProperty p = cache.CopyKivoProperty(module, id);
  return p ? p.View().U16(6).value_or(0) : 0;
}

// What a wait tells a caller that shows long waits: what it waits for and, when `unit` is
// set, how many of `total` items have arrived (`perItem` words of the count each).
struct Shown {
  const char* waitingFor;
  const char* unit = nullptr;
  unsigned perItem = 1;
  unsigned total = 0;
};

// Checks `module`/`id`'s count against `want`: once, then after each of `checks` pauses of
// `intervalMs`. Answers the last count read; stops early when the wait is broken. Tells
// `clock` where it is after each pause.
unsigned WaitForCount(KivoCache& cache, unsigned module, unsigned id, unsigned want, unsigned checks,
                      unsigned intervalMs, bool* broken, kivo::WaitProgressClock& clock, const Shown& shown) {
  // At most checks + 1 reads. Example: checks 10 and interval 50 give about 500 ms of sleep.
  // Progress shows count / perItem capped at total: perItem 2, total 8 and count 10 give 5 of 8.
  unsigned count = CachedCount(cache, module, id);
  for (unsigned i = 0; i < checks && count != want; ++i) {
    if (WaitBroken(cache)) {
      *broken = true;
      return count;
    }
    KivoSendAndRecv::SleepMs(intervalMs);
    count = CachedCount(cache, module, id);
    if (count != want && clock.Due()) {
      kivo::WaitProgress p;
      p.waitingFor = shown.waitingFor;
      p.unit = shown.unit;
      p.done = std::min(count / shown.perItem, shown.total);
      p.total = shown.total;
      clock.Report(p);
    }
  }
  return count;
}

// Sets the cached property's count (uint16 at 6) to 0 and zeroes `clearBytes` bytes from
// `clearFrom` (within its stored length), under the cache lock; the rest stays as reported.
void ResetCount(KivoCache& cache, unsigned module, unsigned id, size_t clearFrom, size_t clearBytes) {
  const KivoCache::Lock held = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(held, module);
  if (md == nullptr) return;
  const kivo::ByteView stored = md->GetKivoProperty(static_cast<int>(id));
  if (stored.data() == nullptr) return;
  // The store owns the bytes as writable storage; only its reader interface is const.
  uint8_t* bytes = const_cast<uint8_t*>(stored.data());
  // The count is zeroed only when at least 8 bytes are stored, so that the field exists.
  if (stored.size() >= 8) bytes[6] = bytes[7] = 0;
  // With clearBytes 0, only the count is reset. TransceiverStatus clears 64 bytes from 16, so that
  // words not rewritten by the answer read 0.
  if (clearFrom < stored.size()) {
    const size_t n = std::min(clearBytes, stored.size() - clearFrom);
    std::memset(bytes + clearFrom, 0, n);
  }
}

void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { kivo::StoreLE16(b.data() + off, v); }

// The header and property header every request here starts with.
std::vector<uint8_t> Request(size_t bytes, unsigned module, unsigned id, uint8_t type) {
  std::vector<uint8_t> b(bytes, 0);
  // The size byte counts 32-bit words, so bytes should be a multiple of 4 and at most 1020.
  // Example: 92 gives 23. Module is truncated to 8 bits and id to 16 bits.
  b[0] = static_cast<uint8_t>(bytes / 4);
  b[8] = 1;
  b[9] = static_cast<uint8_t>(module);
  Put16(b, 10, static_cast<uint16_t>(id));
  b[12] = 1;
  b[13] = type;
  return b;
}

// Position of the list's value in use (word at 8) among its words (from 16), 0 when absent.
uint16_t ListIndex(kivo::ByteView list) {
  // Example: count 3, words 10, 20, 40 from 16 and 20 in use give 1. An absent value or no match
  // gives 0, which cannot be told from the first position.
  const auto inUse = list.U16(8);
  const unsigned count = list.U16(6).value_or(0);
  if (!inUse) return 0;
  for (unsigned k = 0; k < count; ++k) {
    const auto w = list.U16(16 + 2 * k);
    if (!w) break;
    if (*w == *inUse) return static_cast<uint16_t>(k);
  }
  return 0;
}

// The transceiver module of front end `index`, or -1 after the diagnostic.
int LookupTransceiver(KivoCache& cache, int index) {
  static const char* kName = "lookup_transceiver";
  // Only indices 0..15 name a front end. The module found must have a label containing "link-32".
  // A module whose data is missing falls through to the "unable to locate" diagnostic.
  if (index < 0 || static_cast<unsigned>(index) >= kFrontEnds) {
    ErrMsg(kName, "front end index %d is invalid.\n", index);
    return -1;
  }
  const int module = cache.LookupModuleByLocation(static_cast<unsigned>(index));
  if (module < 0) {
    ErrMsg(kName, "No front end exists at that location.\n");
    return -1;
  }
  std::string label;
  {
    const KivoCache::Lock held = cache.GetLock();
    const ModuleData* md = cache.GetModuleDataLocked(held, static_cast<unsigned>(module));
    if (md == nullptr) {
      label.clear();
    } else {
      label = md->ModuleLabel();
      if (label.find("link-32") != std::string::npos) return module;
      ErrMsg(kName, "[%s] is not a transciever.\n", label.c_str());
      return -1;
    }
  }
  ErrMsg(kName, "unable to locate control module\n");
  return -1;
}

// The id of a named property of `module`; -1 when absent.
int NamedId(KivoCache& cache, unsigned module, ModuleData::NamedProperty which) {
  const KivoCache::Lock held = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(held, module);
  if (md == nullptr) return -1;
  const int id = md->NamedId(which);
  // An id of 0 is treated as absent, like a negative one.
  return id > 0 ? id : -1;
}

}  // namespace

int MeasureImpedance(KivoCache& cache, KivoClient& client, float* values, const unsigned* ids, int n,
                     const WaitPlan& plan) {
  static const char* kName = "kv_imp";
  // Every channel must map to the same module as ids[0]; the first channel that fails ends the
  // call with -1.
  if (values == nullptr || ids == nullptr || n <= 0) return -1;
  const int module = cache.GetHWModule(ids[0]);
  if (module < 0) {
    std::fprintf(stderr, "%s: Unable to find module for channel %u.\n", kName, ids[0]);
    return -1;
  }
  for (int i = 1; i < n; ++i) {
    const int other = cache.GetHWModule(ids[i]);
    if (other < 0) {
      std::fprintf(stderr, "%s: Unable to find module for channel %u.\n", kName, ids[i]);
      return -1;
    }
    if (other != module) {
      std::fprintf(stderr, "%s: All channels must belong to same module.\n", kName);
      return -1;
    }
  }
  const unsigned m = static_cast<unsigned>(module);
  int cycleId = -1, freqId = -1, currentId = -1, measId = -1, controlId = -1;
  std::vector<uint8_t> control;
  uint16_t freqIndex = 0, currentIndex = 0;
  bool haveModule = false, haveProps = false;
  {
    const KivoCache::Lock held = cache.GetLock();
    const ModuleData* md = cache.GetModuleDataLocked(held, m);
    if (md != nullptr) {
      haveModule = true;
      cycleId = md->NamedId(ModuleData::kImpedanceCycle);
      freqId = md->NamedId(ModuleData::kImpedanceFreqList);
      currentId = md->NamedId(ModuleData::kImpedanceCurrentList);
      measId = md->NamedId(ModuleData::kImpedanceMeasurements);
      controlId = md->NamedId(ModuleData::kImpedanceControl);
      const kivo::ByteView freq = freqId > 0 ? md->GetKivoProperty(freqId) : kivo::ByteView();
      const kivo::ByteView current = currentId > 0 ? md->GetKivoProperty(currentId) : kivo::ByteView();
      const kivo::ByteView ctl = controlId > 0 ? md->GetKivoProperty(controlId) : kivo::ByteView();
      haveProps = cycleId > 0 && measId > 0 && md->GetKivoProperty(cycleId).data() &&
                  md->GetKivoProperty(measId).data() && freq.data() && current.data() && ctl.data();
      if (haveProps) {
        freqIndex = ListIndex(freq);
        currentIndex = ListIndex(current);
        // n entries of 8 bytes after a 28-byte head: the packet's size byte counts words.
        const size_t bytes = 28 + 8 * static_cast<size_t>(n);
        control = Request(bytes, m, static_cast<unsigned>(controlId), kWordArrayType);
        // Both fields hold 4 * n, which is also the count awaited at the echo wait below.
        Put16(control, 16, static_cast<uint16_t>(4 * n));
        Put16(control, 18, static_cast<uint16_t>(4 * n));
        // Copies the three uint16 words at 8, 10 and 12 of the cached control property into 20, 22
        // and 24 of the request.
        for (size_t k = 0; k < 3; ++k) Put16(control, 20 + 2 * k, ctl.U16(8 + 2 * k).value_or(0));
      }
    }
  }
  if (!haveModule) {
    std::fprintf(stderr, "%s:  unable to access Module data for %u\n", kName, m);
    return -1;
  }
  if (!haveProps) {
    std::fprintf(stderr, "%s: Can't access impedance control properties.\n", kName);
    return -1;
  }
  // The size byte holds at most 255 words: larger requests cannot be sent in one packet.
  if (control.size() / 4 > 255) {
    std::fprintf(stderr, "%s: Can't access impedance control properties.\n", kName);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const size_t at = 28 + 8 * static_cast<size_t>(i);
    // Only the id taken modulo 32 goes into the entry: id 37 gives 5.
    Put16(control, at, static_cast<uint16_t>(ids[i] % 32));
    Put16(control, at + 2, freqIndex);
    Put16(control, at + 4, currentIndex);
    Put16(control, at + 6, kChannelCurrent);
  }

  kivo::WaitProgressClock clock(plan.progress);
  // The count is zeroed before sending, so that an earlier answer with the same count is not taken
  // for this one.
  ResetCount(cache, m, static_cast<unsigned>(controlId), 0, 0);
  client.SendKivoPacket(kivo::ByteView(control.data(), control.size()));
  bool broken = false;
  if (WaitForCount(cache, m, static_cast<unsigned>(controlId), 4u * n, plan.echoChecks, plan.echoIntervalMs,
                   &broken, clock, {"the instrument to take the impedance set-up"}) != 4u * n) {
    std::fprintf(stderr, "%s: unable to set impedance control. (Time out)\n", kName);
    return -1;
  }

  ResetCount(cache, m, static_cast<unsigned>(measId), 0, 0);
  // The measurement is awaited as 2 words per channel in the measurement property's count.
  client.SendBool(m, static_cast<unsigned>(cycleId), true);
  if (WaitForCount(cache, m, static_cast<unsigned>(measId), 2u * n, plan.resultChecks, plan.resultIntervalMs,
                   &broken, clock, {"the impedance measurement", "channels", 2, static_cast<unsigned>(n)}) != 2u * n) {
    std::fprintf(stdout, "%s: Impedance measurement failed. (Time out)\n", kName);
    std::fflush(stdout);
    return -1;
  }
  const CachedProperty results = cache.CopyKivoProperty(m, static_cast<unsigned>(measId));
  for (int i = 0; i < n; ++i) {
    // Each result is 32 bits at 20 + 8i; a short copy gives the NaN bits. Overflow and underflow
    // patterns are reported and replaced by NaN. memcpy moves the bit pattern into the float.
    const uint32_t bits = results.View().U32(20 + 8 * static_cast<size_t>(i)).value_or(kNaNBits);
    uint32_t out = bits;
    if (bits == kUnderflowBits) {
      std::fprintf(stderr, "%s: impedance underflow %u\n", kName, ids[i]);
      out = kNaNBits;
    } else if (bits == kOverflowBits) {
      std::fprintf(stderr, "%s: impedance overflow %u\n", kName, ids[i]);
      out = kNaNBits;
    }
    std::memcpy(&values[i], &out, sizeof out);
  }
  return 0;
}

int TransceiverEnable(KivoCache& cache, KivoClient& client, int index, int flag) {
  const int module = LookupTransceiver(cache, index);
  if (module < 0) return -1;
  const int id = NamedId(cache, static_cast<unsigned>(module), ModuleData::kImplantSearchTrigger);
  if (id < 0) {
    ErrMsg("kv_transceiver_enable", "unable to find implant search trigger\n");
    return -1;
  }
  // The answer is not awaited and SendBool's result is not looked at: 0 means only that the
  // request went out.
  client.SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), flag != 0);
  return 0;
}

int TransceiverStatus(KivoCache& cache, KivoClient& client, uint16_t* words, int index, const WaitPlan& plan) {
  static const char* kName = "kv_transceiver_status";
  if (words == nullptr) return -1;
  const int module = LookupTransceiver(cache, index);
  if (module < 0) return -1;
  const unsigned m = static_cast<unsigned>(module);
  const int id = NamedId(cache, m, ModuleData::kImplantStatus);
  // The cached status is needed both to prove the property exists and for the three words at 8..12
  // copied into the request.
  const CachedProperty before = id > 0 ? cache.CopyKivoProperty(m, static_cast<unsigned>(id)) : CachedProperty();
  if (!before) {
    ErrMsg(kName, "unable to read implant status");
    return -1;
  }
  // 92 bytes is 23 words: the 20-byte head plus 32 uint16 words, asked for at 16.
  std::vector<uint8_t> request = Request(92, m, static_cast<unsigned>(id), kWordArrayType);
  Put16(request, 16, kStatusWords);
  for (size_t k = 0; k < 3; ++k) Put16(request, 20 + 2 * k, before.View().U16(8 + 2 * k).value_or(0));
  kivo::WaitProgressClock clock(plan.progress);
  ResetCount(cache, m, static_cast<unsigned>(id), 16, 2 * kStatusWords);
  client.SendKivoPacket(kivo::ByteView(request.data(), request.size()));
  bool broken = false;
  const unsigned count = WaitForCount(cache, m, static_cast<unsigned>(id), kStatusWords, plan.echoChecks,
                                      plan.echoIntervalMs, &broken, clock, {"the implant's status"});
  // Any nonzero count is taken as an answer, even if it is short of kStatusWords.
  if (count == 0) {
    ErrMsg(kName, "unable to read implant status");
    return -1;
  }
  const CachedProperty status = cache.CopyKivoProperty(m, static_cast<unsigned>(id));
  for (unsigned k = 0; k < kStatusWords; ++k) words[k] = status.View().U16(16 + 2 * k).value_or(0);
  return 0;
}

int TransceiverCommand(KivoCache& cache, KivoClient& client, int index, const uint16_t* words, const WaitPlan& plan) {
  static const char* kName = "kv_transceiver_command";
  if (words == nullptr) return -1;
  uint8_t data[64] = {};
  // words[0] is sent at 16 and words[1] gives the data length in uint16s, with data from words[2].
  // Example: words[1] = 5 copies 10 bytes; 32 or more copies all 64. The caller must supply that
  // many entries, and the rest of data stays zero.
  const size_t dataBytes = words[1] < kStatusWords ? 2u * words[1] : sizeof data;
  std::memcpy(data, words + 2, dataBytes);
  const int module = LookupTransceiver(cache, index);
  if (module < 0) return -1;
  const unsigned m = static_cast<unsigned>(module);
  const int id = NamedId(cache, m, ModuleData::kTransceiverCommand);
  if (id < 0 || !cache.CopyKivoProperty(m, static_cast<unsigned>(id))) {
    ErrMsg(kName, "Transceiver command not acknowledged\n");
    return -1;
  }
  // The count is reset, and 2 * words[1] bytes from 8 are cleared within the stored length, before
  // the send.
  ResetCount(cache, m, static_cast<unsigned>(id), 8, 2u * words[1]);
  // 84 bytes is 21 words: the 20-byte head plus the 64 data bytes copied at 20.
  std::vector<uint8_t> packet = Request(84, m, static_cast<unsigned>(id), kTransceiverCommandType);
  Put16(packet, 16, words[0]);
  Put16(packet, 18, kStatusWords);
  std::memcpy(packet.data() + 20, data, sizeof data);
  kivo::WaitProgressClock clock(plan.progress);
  client.SendKivoPacket(kivo::ByteView(packet.data(), packet.size()));
  bool broken = false;
  // The command counts as acknowledged only when the count reaches exactly kStatusWords.
  if (WaitForCount(cache, m, static_cast<unsigned>(id), kStatusWords, plan.echoChecks, plan.echoIntervalMs,
                   &broken, clock, {"the transceiver to acknowledge the command"}) != kStatusWords) {
    ErrMsg(kName, "Transceiver command not acknowledged\n");
    return -1;
  }
  return 0;
}

}  // namespace KivoModuleExchange
