#pragma once
// The UDP instrument link that the system instantiates: one network thread sends the
// configuration ring to port 2047 and hands everything received on port 2046, in arrival
// order, to its receiver.
#include <array>
#include <string>

#include "network/ReceivePhase.h"
#include "network/UDPNetwork.h"
#include "protocol/KivoPacketReceiver.h"

namespace Network {

class UDPOperNetwork : public UDPNetwork {
 public:
  // receiver is not owned (in the system: the cache). An empty address means the default
  // broadcast "192.168.42.255". Opens no socket.
  UDPOperNetwork(kivo::KivoPacketReceiver* receiver, const std::string& address);
  ~UDPOperNetwork() override;

  // Starts the network thread and returns true once it exists; the sockets are opened by the
  // thread. False when a thread already exists. Throws std::system_error when no thread can be made.
  bool StartUp();

  bool Initialize(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast) override;
  // The ports given are ignored: the link always uses 2046 and 2047.
  void ServerMain(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast) override;

  const std::string& Address() const { return address; }

 private:
  kivo::KivoPacketReceiver* cache;
  std::string address;
  IOClient receiveClient;
  ReceiveBatch batch_;
};

}  // namespace Network
