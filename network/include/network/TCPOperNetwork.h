#pragma once
// The TCP link: the alternative to the UDP link. The system connects to a packet server on the
// instrument network (192.168.42.1, else 192.168.43.1), which carries the same packets both
// ways: configuration packets on port 2047 (the configuration ring goes out there), data
// streams on port 2046. Besides, one connection per Lorvel operator application (port 2047 of
// its address; its id is the last octet). One network thread receives from every connection
// and hands each packet to the receiver (in the system: the cache); it waits in one poll
// while nothing arrives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/IOClient.h"
#include "network/LiveThread.h"
#include "network/NetworkBase.h"
#include "network/OperClient.h"
#include "network/WakeUp.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPacketReceiver.h"

namespace Network {

class TCPOperNetwork : public NetworkBase {
 public:
  static constexpr const char* kServerAddresses[] = {"192.168.42.1", "192.168.43.1"};
  static constexpr uint16_t kDataPort = 2046;
  static constexpr uint16_t kConfigPort = 2047;
  static constexpr uint64_t kMaxWrite = 8192;
  static constexpr uint64_t kInputBytes = 8192;
  // A connection attempt gives up after this long (a host that is down would otherwise hold
  // the caller for the system's connect time-out, minutes on Linux).
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  // At most this many reads of the data connection per turn, so the configuration sender and
  // the operators are never starved by a busy stream.
  static constexpr int kMaxDataReads = 10;

  // Values of State().
  enum : int { kStarting = 0, kRunning = 1, kStopRequested = 2, kStopped = 3, kFailed = 4 };

  // receiver is not owned. serverAddress empty: the packet server at the two default
  // addresses; otherwise that server alone, and operators at the first three octets of that
  // address followed by their id. Opens nothing; State() is kStopped.
  // Sends what is published on `ring` (its session's configuration ring, which outlives it).
  TCPOperNetwork(kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring, const std::string& serverAddress = "");
  ~TCPOperNetwork() override;

  // Starts the network thread and returns once its connection attempts ended: true when both
  // server connections are up (State() kRunning). False when no server answered, or a thread
  // already ran. Throws std::system_error when no thread can be made.
  bool StartUp();
  // Requests the stop, wakes the thread and waits for it. Throws std::system_error on the
  // network thread itself or when no thread exists.
  void Shutdown() override;
  int NetworkThreadId() const override { return liveThread_.Id(); }
  bool WithNetworkThread(const std::function<void(int)>& act) const override { return liveThread_.With(act); }

  int State() const { return state_.load(std::memory_order_seq_cst); }
  // The packet server that answered (dotted text), empty before.
  std::string ServerAddress() const;
  // Why the connection to the packet server ended when it ended on its own: "connection
  // closed by the packet server", "connection reset", ...; empty otherwise.
  std::string LostReason() const override;
  // The failed sends and receives of the two server connections (each ends the link).
  LinkErrorFigures Errors() const override { return errors_.Read(); }

  // Connects to an operator: address in network byte order, or dotted text (as inet_addr reads
  // it). Its id is the address's last octet. True when it is connected (an id already
  // registered with a live connection keeps it, the new one is closed; one whose connection
  // has closed, an operator application that ended or restarted, gets the new one). False
  // when it cannot be reached within kConnectTimeout, keeping nothing.
  bool AddOperator(uint32_t address);
  bool AddOperator(const std::string& address);
  // The operator with that id, or null. Clients stay allocated until the link is destroyed
  // (a replaced one too), so a pointer handed out is never freed under its holder.
  OperClient* GetOperator(uint32_t id) const;
  // The operators whose connection is open, in ascending id order.
  std::map<uint32_t, OperClient*> GetOperators() const;
  // The ids of the operators whose connection has closed, ascending.
  std::vector<uint32_t> ClosedOperators() const;

 private:
  void ServerMain();
  bool Initialize();
  bool ConnectPair(const std::string& address);
  void Loop();
  bool StopSeen() const { return State() >= kStopRequested; }
  // Hands every whole packet the client holds to the receiver, one batch per call.
  // sender: the operator whose connection it is (0 for the packet server's connections).
  void Deliver(IOClient& client, unsigned sender = 0);
  // A connected stream socket to address:port, or -1 after the bounded wait, an error or a stop.
  int ConnectBounded(uint32_t address, uint16_t port, bool stoppable);

  kivo::KivoPacketReceiver* cache;
  std::string requestedServer_;
  CircularKivoBuffer& ring_;
  LinkErrors errors_;  // before the connections that note into it
  IOClient configConnection;
  IOClient dataConnection;
  mutable std::mutex operatorsLock_;  // guards operators_; never held while waiting or receiving
  std::map<uint32_t, std::unique_ptr<OperClient>> operators_;
  std::vector<std::unique_ptr<OperClient>> replaced_;  // closed connections a reconnect replaced
  std::atomic<int> state_{kStopped};
  std::thread thread;
  LiveThread liveThread_;  // the thread's id from its first step to its last
  WakeUp linkWake_;  // stop, and new operators for the wait
  // Records why the server connections ended, unless a stop ended them.
  void NoteLost();
  mutable std::mutex serverLock_;  // guards server_ and lost_
  std::string server_;
  std::string lost_;
  std::vector<kivo::KivoPacket> batch_;
};

namespace OperNetwork {
using Network::TCPOperNetwork;
}  // namespace OperNetwork

}  // namespace Network
