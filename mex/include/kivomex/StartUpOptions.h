#pragma once
// The options given with the call that opens the connection: 'tcp', 'no-warning' and
// 'addr' <address>. A new record replaces the old one at every start; closing the
// connection keeps it (the data commands read `warnings`).
#include <memory>
#include <string>

namespace KivoMexFcn {

struct StartUpOptions {
  bool useUDP = true;    // 'tcp' sets false: the link goes through the packet server
  std::string address;   // 'addr': where configuration packets go (UDP) or the packet server (TCP)
  bool warnings = true;  // 'no-warning' sets false: no lost-packet warnings from 'spike'
  int staleMs = 0;       // 'stale' <ms>: data commands fail when the newest packet is older (0: off)
};

extern std::unique_ptr<StartUpOptions> gStartUpOptions;

}  // namespace KivoMexFcn
