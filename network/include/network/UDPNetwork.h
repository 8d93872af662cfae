#pragma once
// The UDP link's sending half and thread: configuration packets leave the configuration
// ring as datagrams to port 2047 of the instrument side. UDPOperNetwork adds the receiving half.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "network/CircularKivoBuffer.h"
#include "network/IOClient.h"
#include "network/LiveThread.h"
#include "network/NetworkBase.h"
#include "network/WakeUp.h"

namespace Network {

class UDPNetwork : public NetworkBase {
 public:
  static constexpr uint16_t kRecvPort = 2046;
  static constexpr uint16_t kSendPort = 2047;
  static constexpr const char* kDefaultAddress = "192.168.42.255";
  static constexpr uint64_t kDatagramLimit = 1440;
  static constexpr uint64_t kInputBytes = 3 * kDatagramLimit;
  // Enough for a full instrument while the thread is not scheduled for a good while (about
  // a quarter of a second at 33 MB/s); more than the usual kernel cap, so it is read back,
  // forced where privileged, and otherwise warned about once.
  static constexpr int kSocketRecvBuf = 8 << 20;   // 8 MiB
  static constexpr int kSocketSendBuf = 0x200000;  // 2 MiB
  static constexpr int kMaxRecvPasses = 10;

  // Sends what is published on `ring` (its session's configuration ring, which outlives it).
  explicit UDPNetwork(CircularKivoBuffer& ring);
  ~UDPNetwork() override;

  // Requests the stop and joins the network thread. Throws std::system_error when called on
  // the network thread itself or when no thread exists.
  void Shutdown() override;

  // On the network thread only. This class opens the send socket (broadcast always on) with
  // peer address:sendPort; false on any failure, including an address that is not dotted IPv4.
  virtual bool Initialize(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast);
  virtual void ServerMain(uint16_t recvPort, uint16_t sendPort, const std::string& address, bool broadcast) = 0;

  // The options every socket of the link gets, in order; stops at the first failure and then
  // the descriptor is closed.
  static bool SetAllOptions(int fd, bool broadcast);
  // A UDP socket with address reuse and all options, or -1.
  static int OpenSocket(bool broadcast);

  bool StopRequested() const { return stopRequested.load(std::memory_order_acquire); }
  LinkErrorFigures Errors() const override { return errors_.Read(); }
  int NetworkThreadId() const override { return liveThread_.Id(); }
  bool WithNetworkThread(const std::function<void(int)>& act) const override { return liveThread_.With(act); }

 protected:
  // Starts the thread running body; false when a thread already exists. Throws std::system_error
  // when the thread cannot be created.
  template <class Body>
  bool StartThread(Body body);
  // Stops and joins a running thread (used by destructors, before members go away).
  void StopThread() noexcept;

  LinkErrors errors_;  // before the clients that note into it
  CircularKivoBuffer& ring_;
  IOClient sendClient;
  std::atomic<bool> stopRequested{false};
  LiveThread liveThread_;  // the thread's id from its first step to its last
  WakeUp linkWake_;  // signalled with the stop: the thread wakes from its wait at once
  std::thread thread;
};

// The calling thread's operating-system id (-1 where the platform gives none).
int CurrentThreadId();

template <class Body>
bool UDPNetwork::StartThread(Body body) {
  if (thread.joinable()) return false;
  stopRequested.store(false, std::memory_order_seq_cst);
  // std::system_error when no thread can be made
  thread = std::thread([this, run = std::move(body)]() mutable {
    const LiveThread::Scope live(liveThread_, CurrentThreadId());
    RaiseThread();
    run();
  });
  return true;
}

}  // namespace Network
