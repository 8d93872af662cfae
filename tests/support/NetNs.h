#pragma once
// Socket tests call KIVO_REQUIRE_NETNS() first: outside the private namespace that
// tests/netns-run makes they skip, naming the reason, instead of touching a real network.
// A namespace of our own has loopback and nothing else; a program started by hand on the
// machine's own network sees its other interfaces and skips.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kivo_test {

// Why this process must not open sockets here, or null inside a private namespace.
inline const char* NetNsUnavailable() {
  if (const char* why = std::getenv("KIVO_NETNS_UNAVAILABLE")) return why;
#ifdef _WIN32
  // Under Wine the Linux file system is drive Z:; elsewhere on Windows nothing is found and
  // the socket tests skip.
  std::ifstream dev("Z:/proc/net/dev");
#else
  std::ifstream dev("/proc/net/dev");
#endif
  std::string line;
  int interfaces = 0;
  bool others = false;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto first = line.find_first_not_of(' ');
    ++interfaces;
    if (line.compare(first, colon - first, "lo") != 0) others = true;
  }
  if (interfaces == 0 || others) return "needs a private network namespace: run it under tests/netns-run";
  return nullptr;
}

}  // namespace kivo_test

#define KIVO_REQUIRE_NETNS()                                                          \
  do {                                                                                \
    if (const char* why = ::kivo_test::NetNsUnavailable()) GTEST_SKIP() << why;         \
  } while (0)
