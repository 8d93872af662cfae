#include "connection/LinkHealth.h"

#include "connection/OperNetwork.h"
#include "network/NetworkState.h"

namespace kivo {

LinkHealth ReadLinkHealth(Session& session) {
  LinkHealth h;
  KivoCache& cache = session.Cache();
  h.tcp = session.Network() == kTCPNetwork;
  h.lost = session.LinkLost();
  h.connected = !session.Closing() && h.lost.empty() && gNetworkState.load() == 1 && cache.IsInit();
  h.lastPacketMs = cache.MsSinceLastPacket();
  h.kernelDrops = Network::OperNetwork::KernelDrops();
  const KivoCache::StreamLosses losses = cache.GetStreamLosses();
  h.gaps = losses.gaps;
  h.missing = losses.missing;
  h.clockResets = cache.GetClockCounts().resets;
  h.configChanged = cache.GetStatus() == 4;
  return h;
}

}  // namespace kivo
