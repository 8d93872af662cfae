#pragma once
// The UDP instrument link that the system instantiates: one network thread sends the
// configuration ring to port 2047 and hands everything received on port 2046, in arrival
// order, to its receiver.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "network/ReceivePhase.h"
#include "network/UDPNetwork.h"
#include "protocol/KivoPacketReceiver.h"

namespace Network {

class UDPOperNetwork : public UDPNetwork {
 public:
  // receiver is not owned (in the system: the cache). An empty address means the default
  // broadcast "192.168.42.255". Opens no socket.
  UDPOperNetwork(kivo::KivoPacketReceiver* receiver, const std::string& address, CircularKivoBuffer& ring);
  ~UDPOperNetwork() override;

  // Starts the network thread and returns true once it exists; the sockets are opened by the
  // thread. False when a thread already exists. Throws std::system_error when no thread can be made.
  bool StartUp();

  bool Initialize(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast) override;
  // The ports given are ignored: the link always uses 2046 and 2047.
  void ServerMain(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast) override;

  const std::string& Address() const { return address; }
  // Whether configuration packets go to a broadcast address (every listener on the network,
  // operators included, hears them) rather than to one instrument's.
  bool Broadcasts() const;

  // One instrument of several on this host (before StartUp). The receive socket is bound to
  // the link's address where that is an address of this host (a loopback instrument at
  // 127.0.0.2 sends there; a lab's own broadcast address, 192.168.44.255), so that datagrams
  // for another instrument's address go to that instrument's link; and when the address is
  // one instrument's own (not a broadcast address), datagrams from any other sender that
  // carry instrument packets are dropped (operators' own packets still come from their own
  // addresses). Without it the link takes port 2046 of every address, from anyone, except
  // that a link given a loopback address (a simulator at the desk) drops instrument packets
  // from every other loopback address: those are another simulator's.
  void KeepToOwnAddress() { ownAddress_ = true; }

  // Why the link is lost, once it is: a socket that failed for good ("receiving failed: Bad
  // file descriptor") or sends that kept failing ("sends failing for 2 s: No route to host",
  // LinkErrors::kSendsFailingLimit). The thread goes on while its send socket is open, so
  // that what is still queued (a timed stimulation switch-off) leaves once the network lets
  // it; the session above fails every command from then on.
  std::string LostReason() const override;

  // Operators on this link. Every operator answers from the trial-descriptor address (150),
  // so two operators' answers differ only in where they come from. The link notes the sender
  // of every operator's own packets (those from its id); an operator whose packets come from
  // an address that is neither the instrument's nor another operator's has an address of its
  // own: it can be addressed alone, and a trial answer from that address is handed to the
  // receiver as that operator's (KivoPacketReceiver::ProcOperatorPackets).
  // Operator n's own address (network order), or 0 when it has none known.
  uint32_t OperatorSource(unsigned n) const;
  // Sends one packet straight to port 2047 of `address` (network order) on a socket of its
  // own, on the caller's thread (never through the link's sockets). False when not sent.
  static bool SendTo(uint32_t address, const uint8_t* packet, size_t length);

 private:
  // IOClient::kDropDatagram, or the operator that sent a trial answer (IOClient::kAnySender).
  int Filter(const uint8_t* bytes, size_t length, uint32_t source);
  // The operator whose own address `source` is, or 0.
  unsigned OperatorAt(uint32_t source) const;
  // Why the link can no longer serve its session, or empty.
  std::string Failure() const;
  // Records Failure() the first time there is one. False once the send socket is closed:
  // nothing is left for the thread to do.
  bool NoteFailures();

  kivo::KivoPacketReceiver* cache;
  std::string address;
  IOClient receiveClient;
  ReceiveBatch batch_;
  std::array<std::atomic<uint32_t>, 256> operatorSources_{};
  std::atomic<uint32_t> instrumentSource_{0};
  bool ownAddress_ = false;
  uint32_t onlySource_ = 0;  // network order; 0: any sender
  // A loopback address given (network order): other loopback senders' instrument packets are
  // dropped; 0: none given.
  uint32_t loopbackSource_ = 0;
  bool lostNoted_ = false;   // the thread's own
  mutable std::mutex lostLock_;  // guards lost_
  std::string lost_;
};

}  // namespace Network
