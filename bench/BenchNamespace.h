#pragma once
// Benchmarks that open sockets on the lab ports run only inside a private network namespace
// (tests/netns-run makes one), where nothing sent can leave the machine.
#include <cstdlib>
#include <fstream>
#include <string>

namespace kivo::bench {

// Only inside a namespace whose sole interface is loopback can nothing sent leave the machine
// (tests/netns-run makes such a namespace).
inline const char* WhyNoNamespace() {
  if (const char* why = std::getenv("KIVO_NETNS_UNAVAILABLE")) return why;
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int interfaces = 0, others = 0;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two header lines
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    ++interfaces;
    if (line.substr(start, colon - start) != "lo") ++others;
  }
  if (interfaces == 0 || others > 0) return "needs a private network namespace: run it under tests/netns-run";
  return nullptr;
}

}  // namespace kivo::bench
