// kivolib's impedance measurement and implant transceiver functions: multi-step exchanges
// that write a set-up, then wait for the instrument to report back into the cache. They are
// the one implementation: the 'impedance' and 'transceiver' commands of the plug-in call
// them. Every look at the cached properties happens under the cache lock; the waits sleep
// without it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib.h"
#include "kivolib/ShownWaits.h"
#include "protocol/ByteView.h"
#include "protocol/KivoInstrumentLayout.h"
#include "protocol/KivoModuleDescriptors.h"

namespace {

using kivo::ByteView;
using Named = ModuleData::NamedProperty;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOverflowBits = 0x7F7F0001u;
constexpr uint32_t kUnderflowBits = 0x7F7F0002u;
constexpr uint32_t kNaNBits = 0x7FC00000u;
constexpr uint16_t kImpedanceCurrentWord = 300;
constexpr unsigned kMaxFrontEndIndex = 15;
constexpr unsigned kStatusWords = 32;
constexpr uint8_t kInstrument = 1;
constexpr uint8_t kWordArrayType = 24;
constexpr uint8_t kTransceiverCommandType = 32;

// The word count (offset 6) of a cached word or float array; -1 when the property is absent.
int CachedCount(KivoCache& cache, unsigned module, int id) {
  const auto lock = cache.GetLock();
  const ModuleData* md = cache.GetModuleDataLocked(lock, module);
  if (md == nullptr) return -1;
  const auto n = md->GetKivoProperty(id).U16(6);
  return n ? *n : -1;
}

// Marks the cached property as not yet answered: its count (offset 6) becomes 0 and
// `bytes` bytes from `from` are zeroed; everything else stays as last reported, so the words
// the next request copies from it (offsets 8 to 13) survive an answer that never came.
void ResetCount(KivoCache& cache, unsigned module, int id, size_t from = 0, size_t bytes = 0) {
  const auto lock = cache.GetLock();
  ModuleData* md = cache.GetModuleDataLocked(lock, module);
  if (md == nullptr || id < 0) return;
  md->ClearPropertyBytes(static_cast<unsigned>(id), 6, 2);
  md->ClearPropertyBytes(static_cast<unsigned>(id), from, bytes);
}

// What a wait tells a reporter: what it waits for and, when `unit` is set, how many of
// `total` items have arrived (`perItem` of the count each).
struct Shown {
  const char* waitingFor;
  const char* unit = nullptr;
  unsigned perItem = 1;
  unsigned total = 0;
};

// Reads `count()` at once, then whenever the receive thread files a configuration packet
// and at least every `period`, until it answers `want` or `checks` periods have passed (or
// the connection closes, or the host interrupts the command: kv::Interrupted() then tells);
// answers the last count read. After each look that did not end the wait, tells `clock`
// where the wait is.
template <typename Count>
int WaitForCount(KivoCache& cache, int checks, std::chrono::milliseconds period, int want, Count count,
                 kivo::WaitProgressClock& clock, const Shown& shown) {
  int n = count();
  if (n == want) return n;
  FilingSignal& filings = cache.Filings();
  FilingSignal::Waiter waiter(filings);
  const auto deadline = Clock::now() + checks * period;
  for (;;) {
    waiter.Mark();
    n = count();
    if (n == want || filings.Closed() || kivo::HostInterrupted()) return n;
    const auto now = Clock::now();
    if (now >= deadline) return n;
    waiter.SleepUntil(std::min(deadline, now + kivo::HostPollSleep(period)));
    if (clock.Due()) {
      kivo::WaitProgress p;
      p.waitingFor = shown.waitingFor;
      p.unit = shown.unit;
      p.done = std::min(static_cast<unsigned>(n < 0 ? 0 : n) / shown.perItem, shown.total);
      p.total = shown.total;
      clock.Report(p);
    }
  }
}

// A wait that ended because the connection closed says so (and not the time-out's text):
// true then, after printing "<name>: the connection was closed while waiting for <what>".
bool EndedByClose(KivoCache& cache, const char* name, const Shown& shown) {
  if (!cache.Filings().Closed()) return false;
  kv::ErrMsgCode(KV_ERR_CLOSED, name, "the connection was closed while waiting for %s\n", shown.waitingFor);
  return true;
}

// Why a wait for a count ended without it: nothing came back (a time-out), or the instrument
// answered with another count (it did not take what was asked).
int Unanswered(int lastCount) { return lastCount > 0 ? KV_ERR_REFUSED : KV_ERR_TIMEOUT; }

// The header of a configuration packet to the instrument (12 bytes) at p.
void PutHeader(uint8_t* p, size_t bytes, unsigned module, int id) {
  p[0] = static_cast<uint8_t>(bytes / 4);
  p[8] = kInstrument;
  p[9] = static_cast<uint8_t>(module);
  kivo::StoreLE16(p + 10, static_cast<uint16_t>(id));
}

// The position of the list's value in use (word at offset 8) among its words, 0 when none.
uint16_t InUseIndex(ByteView list) {
  const auto value = list.U16(8);
  const unsigned n = list.U16(6).value_or(0);
  for (unsigned k = 0; value && k < n; ++k) {
    const auto w = list.U16(16 + 2 * k);
    if (!w) break;
    if (*w == *value) return static_cast<uint16_t>(k);
  }
  return 0;
}

struct Transceiver {
  unsigned module = 0;
  int searchTrigger = -1;
  int status = -1;
  int command = -1;
};

// The transceiver module at a front-end location; false after the diagnostic.
bool LookupTransceiver(KivoCache& cache, int index, Transceiver& t) {
  const char* name = "lookup_transceiver";
  if (index < 0 || static_cast<unsigned>(index) > kMaxFrontEndIndex) {
    kv::ErrMsgCode(KV_ERR_ARGUMENT, name, "front end index %d is invalid.\n", index);
    return false;
  }
  const int module = cache.LookupModuleByLocation(static_cast<unsigned>(index));
  if (module < 0) {
    kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "No front end exists at that location.\n");
    return false;
  }
  std::string label;
  {
    const auto lock = cache.GetLock();
    const ModuleData* md = cache.GetModuleDataLocked(lock, static_cast<unsigned>(module));
    if (md != nullptr) {
      label = md->ModuleLabel();
      t.module = static_cast<unsigned>(module);
      t.searchTrigger = md->NamedId(ModuleData::kImplantSearchTrigger);
      t.status = md->NamedId(ModuleData::kImplantStatus);
      t.command = md->NamedId(ModuleData::kTransceiverCommand);
    } else {
      t.module = 0xFFFFFFFFu;
    }
  }
  if (t.module == 0xFFFFFFFFu) {
    kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "unable to locate control module\n");
    return false;
  }
  if (label.find("link-32") == std::string::npos) {
    kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "[%s] is not a transciever.\n", label.c_str());
    return false;
  }
  return true;
}

}  // namespace

int kv_imp(float* values, const unsigned* ids, int n, const kivo::WaitProgressFn& progress) {
  return kv::Guarded("kv_imp", [&](KivoCache& cache) {
    if (values == nullptr || ids == nullptr || n <= 0) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_imp: no channels");
      return -1;
    }
    const int module = cache.GetHWModule(ids[0]);
    if (module < 0) {
      kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_imp: Unable to find module for channel %u.\n", ids[0]);
      return -1;
    }
    for (int i = 1; i < n; ++i) {
      const int m = cache.GetHWModule(ids[i]);
      if (m < 0) {
        kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_imp: Unable to find module for channel %u.\n", ids[i]);
        return -1;
      }
      if (m != module) {
        kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_imp: All channels must belong to same module.\n");
        return -1;
      }
    }
    const unsigned mod = static_cast<unsigned>(module);
    // The control packet: 28 + 8n bytes; a packet holds at most 1020.
    const size_t bytes = 28 + 8 * static_cast<size_t>(n);
    std::vector<uint8_t> packet(bytes, 0);
    int controlId = -1;
    int cycleId = -1;
    int measurementsId = -1;
    {
      const auto lock = cache.GetLock();
      const ModuleData* md = cache.GetModuleDataLocked(lock, mod);
      if (md == nullptr) {
        kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_imp:  unable to access Module data for %u\n", mod);
        return -1;
      }
      const ByteView freq = md->GetKivoProperty(md->NamedId(ModuleData::kImpedanceFreqList));
      const ByteView current = md->GetKivoProperty(md->NamedId(ModuleData::kImpedanceCurrentList));
      const ByteView control = md->GetKivoProperty(md->NamedId(ModuleData::kImpedanceControl));
      const ByteView measurements = md->GetKivoProperty(md->NamedId(ModuleData::kImpedanceMeasurements));
      const ByteView cycle = md->GetKivoProperty(md->NamedId(ModuleData::kImpedanceCycle));
      if (!md->HaveImpedancePropertyIds() || freq.empty() || current.empty() || control.size() < 14 ||
          measurements.empty() || cycle.empty()) {
        kv::Fail(KV_ERR_NOT_FOUND, kivo::LogStream::Err, "kv_imp: Can't access impedance control properties.\n");
        return -1;
      }
      if (bytes > kivo::kMaxPacketBytes || 4 * static_cast<size_t>(n) > 0xFFFF) {
        kv::Fail(KV_ERR_ARGUMENT, kivo::LogStream::Err, "kv_imp: too many channels for one measurement.\n");
        return -1;
      }
      controlId = md->NamedId(ModuleData::kImpedanceControl);
      cycleId = md->NamedId(ModuleData::kImpedanceCycle);
      measurementsId = md->NamedId(ModuleData::kImpedanceMeasurements);
      const uint16_t freqIndex = InUseIndex(freq);
      const uint16_t currentIndex = InUseIndex(current);
      PutHeader(packet.data(), bytes, mod, controlId);
      packet[12] = 1;
      packet[13] = kWordArrayType;
      kivo::StoreLE16(&packet[16], static_cast<uint16_t>(4 * n));
      kivo::StoreLE16(&packet[18], static_cast<uint16_t>(4 * n));
      for (size_t k = 0; k < 3; ++k) kivo::StoreLE16(&packet[20 + 2 * k], control.U16(8 + 2 * k).value_or(0));
      for (int i = 0; i < n; ++i) {
        uint8_t* c = &packet[28 + 8 * static_cast<size_t>(i)];
        kivo::StoreLE16(c, static_cast<uint16_t>(kivo::FrontEndChannel(ids[i])));
        kivo::StoreLE16(c + 2, freqIndex);
        kivo::StoreLE16(c + 4, currentIndex);
        kivo::StoreLE16(c + 6, kImpedanceCurrentWord);
      }
    }

    // Set-up, confirmed by its echo (the cleared copy is refilled by the instrument).
    kivo::WaitProgressClock clock(progress);
    ResetCount(cache, mod, controlId);
    kv::SendKivoPacket(packet.data(), packet.size());
    const int want = 4 * n;
    const Shown setUp{"the instrument to take the impedance set-up"};
    const int echoed = WaitForCount(cache, 100, std::chrono::milliseconds(50), want,
                                    [&] { return CachedCount(cache, mod, controlId); }, clock, setUp);
    if (echoed != want) {
      if (kv::Interrupted() || EndedByClose(cache, "kv_imp", setUp)) return -1;
      kv::Fail(Unanswered(echoed), kivo::LogStream::Err, "kv_imp: unable to set impedance control. (Time out)\n");
      return -1;
    }

    // The cycle; results are two values per channel.
    ResetCount(cache, mod, measurementsId);
    kv::SendBool(mod, static_cast<unsigned>(cycleId), true);
    const Shown measurement{"the impedance measurement", "channels", 2, static_cast<unsigned>(n)};
    const int measured = WaitForCount(cache, 480, std::chrono::milliseconds(250), 2 * n,
                                      [&] { return CachedCount(cache, mod, measurementsId); }, clock, measurement);
    if (measured != 2 * n) {
      if (kv::Interrupted() || EndedByClose(cache, "kv_imp", measurement)) return -1;
      kv::Fail(Unanswered(measured), kivo::LogStream::Out, "kv_imp: Impedance measurement failed. (Time out)\n");
      return -1;
    }
    std::vector<uint32_t> bits(static_cast<size_t>(n), kNaNBits);
    {
      const auto lock = cache.GetLock();
      const ModuleData* md = cache.GetModuleDataLocked(lock, mod);
      const ByteView m = md != nullptr ? md->GetKivoProperty(measurementsId) : ByteView();
      for (int i = 0; i < n; ++i) bits[static_cast<size_t>(i)] = m.U32(20 + 8 * static_cast<size_t>(i)).value_or(kNaNBits);
    }
    for (int i = 0; i < n; ++i) {
      uint32_t b = bits[static_cast<size_t>(i)];
      if (b == kUnderflowBits) {
        kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "kv_imp: impedance underflow %u\n", ids[i]);
        b = kNaNBits;
      } else if (b == kOverflowBits) {
        kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "kv_imp: impedance overflow %u\n", ids[i]);
        b = kNaNBits;
      }
      std::memcpy(&values[i], &b, sizeof b);
    }
    return 0;
  });
}

int kv_transceiver_status(uint16_t* buffer, int index, const kivo::WaitProgressFn& progress) {
  return kv::Guarded("kv_transceiver_status", [&](KivoCache& cache) {
    const char* name = "kv_transceiver_status";
    if (buffer == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_transceiver_status: no buffer");
      return -1;
    }
    Transceiver t;
    if (!LookupTransceiver(cache, index, t)) return -1;
    uint8_t packet[92] = {};
    {
      const auto lock = cache.GetLock();
      const ModuleData* md = cache.GetModuleDataLocked(lock, t.module);
      const ByteView stored = md != nullptr ? md->GetKivoProperty(t.status) : ByteView();
      if (stored.empty()) {
        kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "unable to read implant status");
        return -1;
      }
      PutHeader(packet, sizeof packet, t.module, t.status);
      packet[12] = 1;
      packet[13] = kWordArrayType;
      kivo::StoreLE16(packet + 16, kStatusWords);
      for (size_t k = 0; k < 3; ++k) kivo::StoreLE16(packet + 20 + 2 * k, stored.U16(8 + 2 * k).value_or(0));
    }
    kivo::WaitProgressClock clock(progress);
    ResetCount(cache, t.module, t.status, 16, 2 * kStatusWords);
    kv::SendKivoPacket(packet, sizeof packet);
    // Any answer counts, even one of fewer words than asked for.
    const Shown status{"the implant's status"};
    if (WaitForCount(cache, 100, std::chrono::milliseconds(50), static_cast<int>(kStatusWords),
                     [&] { return CachedCount(cache, t.module, t.status); }, clock, status) <= 0) {
      if (kv::Interrupted() || EndedByClose(cache, name, status)) return -1;
      kv::ErrMsgCode(KV_ERR_TIMEOUT, name, "unable to read implant status");
      return -1;
    }
    const auto lock = cache.GetLock();
    const ModuleData* md = cache.GetModuleDataLocked(lock, t.module);
    const ByteView stored = md != nullptr ? md->GetKivoProperty(t.status) : ByteView();
    for (unsigned k = 0; k < kStatusWords; ++k) buffer[k] = stored.U16(16 + 2 * k).value_or(0);
    return 0;
  });
}

int kv_transceiver_command(int index, const uint16_t* words, const kivo::WaitProgressFn& progress) {
  return kv::Guarded("kv_transceiver_command", [&](KivoCache& cache) {
    const char* name = "kv_transceiver_command";
    if (words == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_transceiver_command: no words");
      return -1;
    }
    uint8_t data[64] = {};
    const unsigned count = words[1] < kStatusWords ? words[1] : kStatusWords;
    for (unsigned k = 0; k < count; ++k) kivo::StoreLE16(data + 2 * k, words[2 + k]);
    Transceiver t;
    if (!LookupTransceiver(cache, index, t)) return -1;
    if (t.command < 0 || CachedCount(cache, t.module, t.command) < 0) {
      kv::ErrMsgCode(KV_ERR_NOT_FOUND, name, "Transceiver command not acknowledged\n");
      return -1;
    }
    ResetCount(cache, t.module, t.command, 8, 2u * words[1]);
    uint8_t packet[84] = {};
    PutHeader(packet, sizeof packet, t.module, t.command);
    packet[12] = 1;
    packet[13] = kTransceiverCommandType;
    kivo::StoreLE16(packet + 16, words[0]);
    kivo::StoreLE16(packet + 18, kStatusWords);
    std::memcpy(packet + 20, data, sizeof data);
    kivo::WaitProgressClock clock(progress);
    kv::SendKivoPacket(packet, sizeof packet);
    const Shown acknowledgement{"the transceiver to acknowledge the command"};
    const int acknowledged = WaitForCount(cache, 100, std::chrono::milliseconds(50), static_cast<int>(kStatusWords),
                                          [&] { return CachedCount(cache, t.module, t.command); }, clock,
                                          acknowledgement);
    if (acknowledged != static_cast<int>(kStatusWords)) {
      if (kv::Interrupted() || EndedByClose(cache, name, acknowledgement)) return -1;
      kv::ErrMsgCode(Unanswered(acknowledged), name, "Transceiver command not acknowledged\n");
      return -1;
    }
    return 0;
  });
}

extern "C" {

int kv_imp(float* values, const unsigned* ids, int n) { return kv_imp(values, ids, n, kivo::WaitProgressFn()); }

int kv_transceiver_enable(int index, int flag) {
  return kv::Guarded("kv_transceiver_enable", [&](KivoCache& cache) {
    Transceiver t;
    if (!LookupTransceiver(cache, index, t)) return -1;
    if (t.searchTrigger < 0) {
      kv::ErrMsgCode(KV_ERR_NOT_FOUND, "kv_transceiver_enable", "unable to find implant search trigger\n");
      return -1;
    }
    kv::SendBool(t.module, static_cast<unsigned>(t.searchTrigger), flag != 0);
    return 0;
  });
}

int kv_transceiver_status(uint16_t* buffer, int index) {
  return kv_transceiver_status(buffer, index, kivo::WaitProgressFn());
}

int kv_transceiver_command(int index, const uint16_t* words) {
  return kv_transceiver_command(index, words, kivo::WaitProgressFn());
}

}  // extern "C"
