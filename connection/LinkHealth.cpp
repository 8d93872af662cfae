/*
 * Builds a diagnostic snapshot of one session's link from the session, its cache and, when
 * present, the link object. The link counts as connected only when the session is not closing, no
 * loss is reported, the link thread is running and the cache is initialised. Send and receive
 * failures are copied with their counts.
 */
#include "connection/LinkHealth.h"

#include "connection/OperNetwork.h"
#include "network/LinkErrors.h"
#include "network/NetworkBase.h"
#include "network/NetworkState.h"

namespace kivo {

namespace {

LinkFailures Failures(const Network::FailureFigures& f) {
  LinkFailures out;
  out.count = f.count;
  out.lastError = f.lastError;
  out.lastMsAgo = f.lastMsAgo;
  // With no failure, lastText keeps its default, so a leftover error code is not turned into text.
  if (f.count > 0) out.lastText = Network::SocketErrorText(f.lastError);
  return out;
}

}  // namespace

LinkHealth ReadLinkHealth(Session& session) {
  LinkHealth h;
  KivoCache& cache = session.Cache();
  h.tcp = session.Network() == kTCPNetwork;
  h.lost = session.LinkLost();
  h.connected = !session.Closing() && h.lost.empty() && session.LinkState() == Network::kLinkRunning && cache.IsInit();
  h.lastPacketMs = cache.MsSinceLastPacket();
  #ifdef __linux__
  // Only on Linux and only while a link exists; otherwise kernelDrops keeps its default.
  if (session.Link() != nullptr) h.kernelDrops = session.Counters().kernelDrops;  // SO_RXQ_OVFL reports them
#endif
  const KivoCache::StreamLosses losses = cache.GetStreamLosses();
  h.gaps = losses.gaps;
  h.missing = losses.missing;
  h.clockResets = cache.GetClockCounts().resets;
  h.configChanged = cache.GetStatus() == 4;
  // Without a link object, the failure figures and sendsFailingMs keep their defaults.
  if (const Network::NetworkBase* link = session.Link()) {
    const Network::LinkErrorFigures errors = link->Errors();
    h.failedSends = Failures(errors.sends);
    h.failedReceives = Failures(errors.receives);
    h.sendsFailingMs = errors.sendsFailingMs;
  }
  return h;
}

}  // namespace kivo
