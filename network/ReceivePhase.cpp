#include "network/ReceivePhase.h"

#include "network/LinkCounters.h"

namespace Network {

namespace {

void DeliverHeldPackets(IOClient& client, kivo::KivoPacketReceiver* receiver, ReceiveBatch& batch) {
  uint64_t bytes = 0;
  size_t n = 0;
  // One batch per pass: the receiver may take its lock once for all packets received together.
  while ((n = client.FrontPackets(batch.data(), batch.size(), bytes)) > 0) {
    // Datagrams from an operator's own address are that operator's (its trial answers).
    const unsigned sender = client.HeldSender();
    if (receiver != nullptr && sender != IOClient::kAnySender) {
      receiver->ProcOperatorPackets(batch.data(), n, sender);
    } else if (receiver != nullptr) {
      receiver->ProcKivoPackets(batch.data(), n);
    }
    CountLink(client.counters, &LinkCounterState::packetsReceived, n);
    client.RemoveFront(bytes);
  }
}

}  // namespace

bool DrainReceived(IOClient& client, kivo::KivoPacketReceiver* receiver, ReceiveBatch& batch, int passes) {
  int64_t held = client.RecvFromNetwork(UDPNetwork::kDatagramLimit);
  while (held > 0) {
    DeliverHeldPackets(client, receiver, batch);
    if (--passes <= 0) break;
    held = client.RecvFromNetwork(UDPNetwork::kDatagramLimit);
  }
  return client.HasQueuedDatagrams();
}

}  // namespace Network
