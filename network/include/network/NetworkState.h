#pragma once
// The kinds of link a session runs, and the run states of a link's thread
// (NetworkBase::RunState()).

// 0 no link, 1 TCP operator link, 2 UDP instrument link.
constexpr int kNoNetwork = 0;
constexpr int kTCPNetwork = 1;
constexpr int kUDPNetwork = 2;

namespace Network {
// Before the thread ran, while it is in its loop, after it left the loop.
constexpr int kLinkNotRun = 0;
constexpr int kLinkRunning = 1;
constexpr int kLinkEnded = 2;
}  // namespace Network
