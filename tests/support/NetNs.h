#pragma once
// Socket tests call KIVO_REQUIRE_NETNS() first: outside the private namespace that
// tests/netns-run makes they skip, naming the reason, instead of touching a real network.
#include <cstdlib>
#include <gtest/gtest.h>

#define KIVO_REQUIRE_NETNS()                                                        \
  do {                                                                              \
    if (const char* why = std::getenv("KIVO_NETNS_UNAVAILABLE")) GTEST_SKIP() << why; \
  } while (0)
