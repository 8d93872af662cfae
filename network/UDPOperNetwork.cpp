#include "network/UDPOperNetwork.h"

#include <cstdio>
#include <exception>

#include "network/ConfigBuffer.h"
#include "network/LinkCounters.h"
#include "network/LinkWait.h"
#include "network/NetworkState.h"
#include "network/SocketUtil.h"
#include "protocol/Diagnostics.h"

namespace Network {

UDPOperNetwork::UDPOperNetwork(kivo::KivoPacketReceiver* receiver, const std::string& addr)
    : cache(receiver), address(addr.empty() ? kDefaultAddress : addr), receiveClient(nullptr, kDatagramLimit, kInputBytes) {}

// The thread reads receiveClient and the receiver: it must end before they go away.
UDPOperNetwork::~UDPOperNetwork() { StopThread(); }

bool UDPOperNetwork::StartUp() {
  return StartThread([this] {
    try {
      ServerMain(0, 0, address, false);
    } catch (const std::exception& e) {
      // An escaping exception would end the host process; end the link instead.
      kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "kivo network: UDP link stopped: %s\n", e.what());
      gNetworkState.store(2, std::memory_order_seq_cst);
    }
  });
}

bool UDPOperNetwork::Initialize(uint16_t recvPort, uint16_t sendPort, const std::string& addr, bool broadcast) {
  // Start from an empty configuration ring; if a producer holds it too long, send only what
  // is published from now on.
  gConfigBuffer.Reset();
  sendClient.StartAt(gConfigBuffer.Committed());

  const int fd = OpenSocket(true);
  if (fd < 0) return false;
  CheckRecvBuf(fd, kSocketRecvBuf);
  SetOptReportDrops(fd);
  SetSocketData(receiveClient, fd, recvPort, uint32_t{0});
  if (!UDPNetwork::Initialize(recvPort, sendPort, addr, broadcast)) return false;
  return Bind(receiveClient) >= 0;
}

void UDPOperNetwork::ServerMain(uint16_t, uint16_t, const std::string& addr, bool) {
  if (!Initialize(kRecvPort, kSendPort, addr, true)) return;  // gNetworkState keeps its value
  if (StopRequested()) {
    gNetworkState.store(2, std::memory_order_seq_cst);
    return;
  }
  gNetworkState.store(1, std::memory_order_seq_cst);
  LinkWait wait;
  while (!StopRequested()) {
    sendClient.Send();
    // Datagrams already read and not yet filed: the next turn takes them without waiting.
    if (DrainReceived(receiveClient, cache, batch_)) continue;
    wait.Clear();
    wait.AddReadable(receiveClient.fd);
    wait.Wait(sendClient, linkWake_);
  }
  // What was queued before the stop still leaves (a closing session's last writes).
  sendClient.Send();
  gNetworkState.store(2, std::memory_order_seq_cst);
}

}  // namespace Network
