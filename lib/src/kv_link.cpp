// kivolib's link health: what the link and the cache already count, in two records.
#include <algorithm>
#include <cstring>
#include <string>

#include "LibFrame.h"
#include "client/KivoClient.h"
#include "connection/LinkHealth.h"
#include "kivolib.h"

namespace {

// Counts cross the interface as doubles (C89 has no 64-bit integer type); they stay exact
// up to 2^53.
double Figure(uint64_t n) { return static_cast<double>(n); }

// Texts cut to the record's field, always terminated.
template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The frame of the link functions: a record to fill and an open connection (lost or not);
// *out gets what make(health) answers.
template <class Record, class Make>
int FillFromHealth(const char* name, Record* out, Make make) {
  kv::ClearError();
  try {
    if (out == nullptr) {
      kv::FailQuietly(KV_ERR_ARGUMENT, "%s: no record given", name);
      return -1;
    }
    // Held for the whole call: a close on another thread frees nothing under it.
    const kv::SessionHold hold;
    if (hold.get() == nullptr || hold.get()->Closing()) {
      kv::NotInitialised(name);
      return -1;
    }
    *out = make(kivo::ReadLinkHealth(*hold.get()));
    return 0;
  } catch (const std::exception& e) {
    kv::FailQuietly(KV_ERR_INTERNAL, "%s", e.what());
  } catch (...) {
    kv::FailQuietly(KV_ERR_INTERNAL, "unknown failure");
  }
  return -1;
}

}  // namespace

extern "C" {

int kv_link_status(kv_link_info* out) {
  return FillFromHealth("kv_link_status", out, [](const kivo::LinkHealth& health) {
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
    return info;
  });
}

int kv_link_errors(kv_link_error_info* out) {
  return FillFromHealth("kv_link_errors", out, [](const kivo::LinkHealth& health) {
    kv_link_error_info info;
    std::memset(&info, 0, sizeof info);
    info.failedSends = Figure(health.failedSends.count);
    info.lastSendErrorCode = health.failedSends.lastError;
    CopyText(info.lastSendError, health.failedSends.lastText);
    info.lastSendErrorMsAgo = health.failedSends.lastMsAgo;
    info.sendsFailingMs = health.sendsFailingMs;
    info.failedReceives = Figure(health.failedReceives.count);
    info.lastReceiveErrorCode = health.failedReceives.lastError;
    CopyText(info.lastReceiveError, health.failedReceives.lastText);
    info.lastReceiveErrorMsAgo = health.failedReceives.lastMsAgo;
    return info;
  });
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
