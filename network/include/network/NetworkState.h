#pragma once
// Connection state shared by the network threads, connection control and the client.

#include <atomic>

// 0 before any link ran, 1 while a network thread is in its loop, 2 after it left the loop
// or after the connection was shut down. Written by the network thread, polled elsewhere.
extern std::atomic<int> gNetworkState;
// 0 no link, 1 TCP operator link, 2 UDP instrument link. Set by connection control.
extern std::atomic<int> gCurrentNetwork;
