#pragma once
// The link's health as the system counts it: whether the link runs, how old the newest
// packet is, what was lost on the way in, and which sends and receives failed. kivolib (kv_link_status), the plug-in ('link')
// and kivostat all read it here, so their figures are the same counters.
#include <cstdint>
#include <optional>
#include <string>

#include "connection/Session.h"

namespace kivo {

// One direction's failed socket calls on the link.
struct LinkFailures {
  uint64_t count = 0;     // calls that failed
  int lastError = 0;      // the system's code of the newest (errno; Winsock's on Windows); 0: none
  std::string lastText;   // its text ("No route to host"); empty: none
  double lastMsAgo = -1;  // milliseconds since the newest; -1: none
};

struct LinkHealth {
  bool tcp = false;         // the TCP link through the packet server (else UDP)
  bool connected = false;   // the network thread runs, the link is not lost, the configuration is complete
  double lastPacketMs = -1;  // since the newest packet from the instrument; -1: none yet
  std::optional<uint64_t> kernelDrops;  // datagrams the kernel dropped (where the platform says)
  uint64_t gaps = 0;         // sequence gaps of segment and digital event streams
  uint64_t missing = 0;      // continuous time samples that never arrived
  uint64_t clockResets = 0;  // instrument clock resets seen
  bool configChanged = false;  // the configuration changed since it was complete
  std::string lost;          // Session::LinkLost(): why the link ended; empty while it runs
  LinkFailures failedSends;     // sends of the link's own sockets that failed (Network::LinkErrors)
  LinkFailures failedReceives;  // receives that failed
  double sendsFailingMs = 0;    // how long sends have been failing, none going between; 0 while they go
};

// The figures of `session` now (takes the cache lock briefly).
LinkHealth ReadLinkHealth(Session& session);

}  // namespace kivo
