/*
 * Two process-wide atomic integers shared across threads, both starting at zero.
 */
#include "network/NetworkState.h"

std::atomic<int> gNetworkState{0};
std::atomic<int> gCurrentNetwork{0};
