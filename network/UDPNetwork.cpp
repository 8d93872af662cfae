/*
 * The base UDP link: it owns a send client that writes packets from the configuration ring, and it
 * starts and stops the network thread. The constructor points the client's error log and counters
 * at the link's own. Initialize opens a nonblocking socket with broadcast enabled and gives the
 * client its port and address. Both stop paths set the stop flag and wake the loop before joining.
 * StopThread accepts no thread or the thread itself; Shutdown throws in those cases.
 */
#include "network/UDPNetwork.h"

#include <system_error>

#include "network/ConfigBuffer.h"
#include "network/SocketUtil.h"
#include "platform/Thread.h"

namespace Network {

int CurrentThreadId() { return Platform::CurrentThreadId(); }

UDPNetwork::UDPNetwork(CircularKivoBuffer& ring) : ring_(ring), sendClient(&ring, kDatagramLimit, kInputBytes) {
  sendClient.errorLog = &errors_;
  sendClient.counters = &counters_;
}

UDPNetwork::~UDPNetwork() { StopThread(); }

void UDPNetwork::StopThread() noexcept {
  if (!thread.joinable()) return;
  // The flag is stored before the signal, so the woken loop reads it as set.
  stopRequested.store(true, std::memory_order_seq_cst);
  linkWake_.Signal();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // cannot wait for ourselves; the loop sees the stop
    return;
  }
  thread.join();
}

void UDPNetwork::Shutdown() {
  if (!thread.joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Shutdown: no network thread");
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "Shutdown: called on the network thread");
  }
  stopRequested.store(true, std::memory_order_seq_cst);
  linkWake_.Signal();
  thread.join();
}

bool UDPNetwork::SetAllOptions(int fd, bool broadcast) {
  if (broadcast && SetOptBroadcast(fd) < 0) {
    Platform::CloseSocket(fd);  // the broadcast setter leaves fd open
    return false;
  }
  return SetOptRecvBuf(fd, kSocketRecvBuf) >= 0 && SetOptSendBuf(fd, kSocketSendBuf) >= 0 && SetOptNonblock(fd) >= 0;
}

int UDPNetwork::OpenSocket(bool broadcast) {
  int fd = CreateUDPSocket();
  if (fd < 0) return -1;
  // SetOptReusable hands back the descriptor to use, negative on failure.
  fd = SetOptReusable(fd);
  if (fd < 0 || !SetAllOptions(fd, broadcast)) return -1;
  return fd;
}

// The receive port and broadcast flag are ignored; the socket always gets broadcast.
bool UDPNetwork::Initialize(uint16_t, uint16_t sendPort, const std::string& address, bool) {
  const int fd = OpenSocket(true);
  if (fd < 0) return false;
  CheckSendBuf(fd, kSocketSendBuf);
  if (!SetSocketData(sendClient, fd, sendPort, address.c_str())) {
    sendClient.Close();
    return false;
  }
  return true;
}

}  // namespace Network
