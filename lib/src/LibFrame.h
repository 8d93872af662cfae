#pragma once
// The frame every kv_ function follows: the initialisation check with its notice, and the
// conversion of anything thrown inside into the function's failure result, so that no
// exception reaches a C caller.
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "connection/OperNetwork.h"
#include "protocol/ByteView.h"

namespace kv {

// The connection's cache when it exists and holds the complete configuration, else null.
inline KivoCache* InitialisedCache() {
  KivoCache* cache = Network::OperNetwork::gKivoCache;
  return cache != nullptr && cache->IsInit() ? cache : nullptr;
}

inline KivoClient& Client() { return *Network::OperNetwork::gKivoClient; }

// "<name>: kivolib not initialized" on standard output.
inline void NotInitialised(const char* name) {
  std::printf("%s: kivolib not initialized\n", name);
  std::fflush(stdout);
}

// The shared diagnostic form: the function's name, a colon and a blank, then the message,
// on standard error.
void ErrMsg(const char* name, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Runs `body(cache)` for a function that needs the initialised cache. Without it, prints the
// notice under `name` (unless name is null) and answers `notInit`; anything thrown inside
// answers `failure`.
template <typename Result, typename Body>
Result Guarded(const char* name, Result notInit, Result failure, Body body) noexcept {
  try {
    KivoCache* cache = InitialisedCache();
    if (cache == nullptr || Network::OperNetwork::gKivoClient == nullptr) {
      if (name != nullptr) NotInitialised(name);
      return notInit;
    }
    return body(*cache);
  } catch (...) {
    return failure;
  }
}

template <typename Body>
int Guarded(const char* name, Body body) noexcept {
  return Guarded<int>(name, -1, -1, body);
}

// A looked-up property (the cache's copy, taken under its lock) as bytes of our own; empty
// when the property is absent.
inline std::vector<uint8_t> Copy(const CachedProperty& property) {
  return property.empty() ? std::vector<uint8_t>()
                          : std::vector<uint8_t>(property.data(), property.data() + property.size());
}

// snprintf(buffer, size, "%s", text), for the text functions; nothing for a null buffer or
// a size below 1.
void PutText(char* buffer, int size, const char* text);

}  // namespace kv
