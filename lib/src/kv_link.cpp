// kivolib's link health: what the link and the cache already count, in one record.
#include <cstring>

#include "LibFrame.h"
#include "client/KivoClient.h"
#include "connection/LinkHealth.h"
#include "kivolib.h"

namespace {

// Counts cross the interface as doubles (C89 has no 64-bit integer type); they stay exact
// up to 2^53.
double Figure(uint64_t n) { return static_cast<double>(n); }

}  // namespace

extern "C" {

int kv_link_status(kv_link_info* out) {
  kv::ClearError();
  try {
    if (out == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "kv_link_status: no record given");
      return -1;
    }
    // Held for the whole call: a close on another thread frees nothing under it.
    const kv::SessionHold hold;
    if (hold.get() == nullptr || hold.get()->Closing()) {
      kv::NotInitialised("kv_link_status");
      return -1;
    }
    const kivo::LinkHealth health = kivo::ReadLinkHealth(*hold.get());
    kv_link_info info;
    std::memset(&info, 0, sizeof info);
    info.tcp = health.tcp ? 1 : 0;
    info.connected = health.connected ? 1 : 0;
    info.lastPacketMs = health.lastPacketMs;
    info.kernelDrops = health.kernelDrops ? Figure(*health.kernelDrops) : 0.0;
    info.gaps = Figure(health.gaps);
    info.missing = Figure(health.missing);
    info.clockResets = Figure(health.clockResets);
    info.configChanged = health.configChanged ? 1 : 0;
    *out = info;
    return 0;
  } catch (const std::exception& e) {
    kv::FailQuietly(KV_ERR_INTERNAL, "%s", e.what());
  } catch (...) {
    kv::FailQuietly(KV_ERR_INTERNAL, "unknown failure");
  }
  return -1;
}

int kv_set_stale_ms(int ms) {
  kv::ClearError();
  if (ms < 0) {
    kv::FailQuietly(KV_ERR_ARGUMENT, "kv_set_stale_ms: %d is not a number of milliseconds", ms);
    return -1;
  }
  try {
    const kv::SessionHold hold;
    if (hold.get() == nullptr || hold.get()->Closing()) {
      kv::NotInitialised("kv_set_stale_ms");
      return -1;
    }
    hold.get()->SetStaleMs(ms);
    return 0;
  } catch (...) {
    kv::FailQuietly(KV_ERR_INTERNAL, "kv_set_stale_ms failed");
  }
  return -1;
}

}  // extern "C"
