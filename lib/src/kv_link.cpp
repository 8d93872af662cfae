// kivolib's link health: what the link and the cache already count, in one record.
#include <cstring>

#include "LibFrame.h"
#include "client/KivoClient.h"
#include "connection/OperNetwork.h"
#include "kivolib.h"
#include "network/NetworkState.h"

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
    KivoCache* cache = &hold.get()->Cache();
    kv_link_info info;
    std::memset(&info, 0, sizeof info);
    info.tcp = gCurrentNetwork.load() == kTCPNetwork ? 1 : 0;
    info.connected = gNetworkState.load() == 1 && cache->IsInit() ? 1 : 0;
    info.lastPacketMs = cache->MsSinceLastPacket();
    const std::optional<uint64_t> drops = Network::OperNetwork::KernelDrops();
    info.kernelDrops = drops ? Figure(*drops) : 0.0;
    const KivoCache::StreamLosses losses = cache->GetStreamLosses();
    info.gaps = Figure(losses.gaps);
    info.missing = Figure(losses.missing);
    info.clockResets = Figure(cache->GetClockCounts().resets);
    info.configChanged = cache->GetStatus() == 4 ? 1 : 0;
    *out = info;
    return 0;
  } catch (const std::exception& e) {
    kv::FailQuietly(KV_ERR_INTERNAL, "%s", e.what());
  } catch (...) {
    kv::FailQuietly(KV_ERR_INTERNAL, "unknown failure");
  }
  return -1;
}

}  // extern "C"
