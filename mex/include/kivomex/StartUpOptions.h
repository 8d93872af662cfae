#pragma once
// The options given with the call that opens an instrument's connection: 'tcp', 'no-warning',
// 'addr' <address> and 'stale' <ms>. Each instrument ('instrument', k) has its own record; a
// new one replaces the old one at every start of that instrument; closing keeps it (the data
// commands read `warnings`).
#include <memory>
#include <string>

namespace KivoMexFcn {

struct StartUpOptions {
  bool useUDP = true;    // 'tcp' sets false: the link goes through the packet server
  std::string address;   // 'addr': where configuration packets go (UDP) or the packet server (TCP)
  bool warnings = true;  // 'no-warning' sets false: no lost-packet warnings from 'spike'
  int staleMs = 0;       // 'stale' <ms>: data commands fail when the newest packet is older (0: off)
};

// The plug-in connects to up to this many instruments at once ('instrument', 1..8).
constexpr int kMaxInstruments = 8;

// The start-up options of instrument k (1..kMaxInstruments) at its last start, or null
// before its first one (and after the plug-in was unloaded).
const StartUpOptions* StartUpOptionsOf(int instrument);
// Those of the instrument the running command addresses.
const StartUpOptions* AddressedStartUpOptions();

}  // namespace KivoMexFcn
