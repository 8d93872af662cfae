#include "network/TCPOperNetwork.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "network/ConfigBuffer.h"
#include "network/LinkCounters.h"
#include "network/LinkWait.h"
#include "network/NetworkState.h"
#include "network/SocketUtil.h"
#include "network/UDPNetwork.h"
#include "platform/Sockets.h"
#include "protocol/Diagnostics.h"

namespace Network {

namespace {

using Clock = std::chrono::steady_clock;

bool ParseAddress(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

// Small packets leave at once (the setter closes the socket when it fails).
int SetOptNodelayOrClose(int fd) { return fd < 0 ? fd : SetOptNodelay(fd); }

// A client's lostError in a few words.
std::string LostText(int error) {
  if (error == SocketData::kPeerClosed) return "connection closed by the packet server";
#ifdef _WIN32
  if (error == WSAECONNRESET || error == WSAECONNABORTED) return "connection reset";
  if (error == WSAETIMEDOUT) return "connection timed out";
  if (error == WSAENETDOWN || error == WSAENETUNREACH || error == WSAEHOSTUNREACH) return "network unreachable";
#else
  if (error == ECONNRESET || error == EPIPE || error == ECONNABORTED) return "connection reset";
  if (error == ETIMEDOUT) return "connection timed out";
  if (error == ENETDOWN || error == ENETUNREACH || error == EHOSTUNREACH) return "network unreachable";
#endif
  return ClosedText(error);
}


}  // namespace

TCPOperNetwork::TCPOperNetwork(kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring,
                               const std::string& serverAddress)
    : cache(receiver),
      requestedServer_(serverAddress),
      ring_(ring),
      configConnection(&ring, kMaxWrite, kInputBytes),
      dataConnection(nullptr, kMaxWrite, kInputBytes),
      batch_(kInputBytes / kivo::kHeaderBytes) {
  configConnection.errorLog = &errors_;
  dataConnection.errorLog = &errors_;
  configConnection.counters = &counters_;
  dataConnection.counters = &counters_;
}

TCPOperNetwork::~TCPOperNetwork() {
  if (thread.joinable()) {
    // Abandoned while running or still connecting: a state below the stop becomes "failed".
    int s = state_.load();
    while (s < kStopRequested && !state_.compare_exchange_weak(s, kFailed)) {
    }
    linkWake_.Signal();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard<std::mutex> guard(operatorsLock_);
  operators_.clear();  // each closes its socket and frees its ring
  replaced_.clear();
}

bool TCPOperNetwork::StartUp() {
  if (thread.joinable()) return false;
  state_.store(kStarting, std::memory_order_seq_cst);
  thread = std::thread([this] {
    const LiveThread::Scope live(liveThread_, CurrentThreadId());
    RaiseThread();
    try {
      ServerMain();
    } catch (const std::exception& e) {
      // An escaping exception would end the host process; end the link instead.
      kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "kivo network: TCP link stopped: %s\n", e.what());
      if (!StopSeen()) {
        std::lock_guard<std::mutex> guard(serverLock_);
        lost_ = std::string("link stopped: ") + e.what();
      }
      int s = kStarting;
      state_.compare_exchange_strong(s, kFailed);
      if (RunState() == kLinkRunning && State() != kFailed) SetRunState(kLinkEnded);
    }
  });
  while (State() == kStarting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return State() == kRunning;
}

void TCPOperNetwork::Shutdown() {
  if (!thread.joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Shutdown: no network thread");
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "Shutdown: called on the network thread");
  }
  int s = state_.load();
  while (s < kStopRequested && !state_.compare_exchange_weak(s, kStopRequested)) {
  }
  linkWake_.Signal();
  thread.join();
}

std::string TCPOperNetwork::ServerAddress() const {
  std::lock_guard<std::mutex> guard(serverLock_);
  return server_;
}

int TCPOperNetwork::ConnectBounded(uint32_t address, uint16_t port, bool stoppable) {
  int fd = CreateTCPSocket();
  if (fd < 0) return -1;
  if ((fd = SetOptReusable(fd)) < 0) return -1;
  // Room for the data stream while the thread is not scheduled; set before the connection
  // so that the window is offered from the start.
  if (port == kDataPort && (fd = SetOptRecvBuf(fd, UDPNetwork::kSocketRecvBuf)) < 0) return -1;
  if (port == kDataPort) CheckRecvBuf(fd, UDPNetwork::kSocketRecvBuf);
  if ((fd = SetOptNonblock(fd)) < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (::connect(Platform::ToSocket(fd), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return fd;
  if (!Platform::ErrorConnectPending(Platform::LastSocketError())) {
    Platform::CloseSocket(fd);
    return -1;
  }
  const auto deadline = Clock::now() + kConnectTimeout;
  for (;;) {
    if (stoppable && StopSeen()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    Platform::PollFd fds[2] = {{Platform::ToSocket(fd), POLLOUT, 0},
                               {Platform::ToSocket(stoppable ? linkWake_.Fd() : -1), POLLIN, 0}};
#ifdef _WIN32
    // Older WSAPoll never reports a refused connection: look at the socket's error often.
    const int r = Platform::Poll(fds, 2, static_cast<int>(std::min<long long>(left, 50)));
#else
    const int r = Platform::Poll(fds, 2, static_cast<int>(left) + 1);
#endif
    if (r < 0 && !Platform::ErrorWouldBlock(Platform::LastSocketError())) break;
    if (fds[1].revents != 0) linkWake_.Clear();  // a stop is seen above; anything else can wait
    int error = 0;
#ifdef _WIN32
    if (fds[0].revents == 0) {
      if (Platform::GetSockOptInt(fd, SOL_SOCKET, SO_ERROR, &error) == 0 && error != 0) break;
      continue;
    }
#else
    if (fds[0].revents == 0) continue;
#endif
    if (Platform::GetSockOptInt(fd, SOL_SOCKET, SO_ERROR, &error) == 0 && error == 0) return fd;
    break;
  }
  Platform::CloseSocket(fd);
  return -1;
}

bool TCPOperNetwork::ConnectPair(const std::string& text) {
  uint32_t address = 0;
  if (!ParseAddress(text, address)) return false;
  const int data = SetOptNodelayOrClose(ConnectBounded(address, kDataPort, true));
  if (data < 0) return false;
  const int config = SetOptNodelayOrClose(ConnectBounded(address, kConfigPort, true));
  if (config < 0) {
    Platform::CloseSocket(data);  // half a pair is no link; the next address starts afresh
    return false;
  }
  SetSocketData(dataConnection, data, kDataPort, address);
  SetSocketData(configConnection, config, kConfigPort, address);
  std::lock_guard<std::mutex> guard(serverLock_);
  server_ = text;
  return true;
}

bool TCPOperNetwork::Initialize() {
  if (!requestedServer_.empty()) return ConnectPair(requestedServer_);
  for (const char* address : kServerAddresses) {
    if (ConnectPair(address)) return true;
    if (StopSeen()) return false;
  }
  return false;
}

void TCPOperNetwork::ServerMain() {
  // Start from an empty configuration ring; if a producer holds it too long, send only what
  // is published from now on.
  ring_.Reset();
  configConnection.StartAt(ring_.Committed());
  if (!Initialize()) {
    int s = kStarting;
    state_.compare_exchange_strong(s, kFailed);
    if (State() != kFailed) state_.store(kStopped);  // stopped while connecting
    return;
  }
  SetRunState(kLinkRunning);
  int s = kStarting;
  state_.compare_exchange_strong(s, kRunning);
  Loop();
  NoteLost();
  // What was queued before the stop still leaves (a closing session's last writes).
  if (configConnection.IsOpen()) configConnection.Send();
  SetRunState(kLinkEnded);
  state_.store(kStopped, std::memory_order_seq_cst);
}

void TCPOperNetwork::NoteLost() {
  if (StopSeen()) return;
  // The data connection speaks first: it is the one that carries the stream.
  std::string why = "connection ended";
  if (!dataConnection.IsOpen()) {
    why = dataConnection.lostError != 0 ? LostText(dataConnection.lostError) : "data connection ended";
  } else if (!configConnection.IsOpen()) {
    why = configConnection.lostError != 0 ? LostText(configConnection.lostError) : "configuration connection ended";
  }
  std::lock_guard<std::mutex> guard(serverLock_);
  lost_ = why;
}

std::string TCPOperNetwork::LostReason() const {
  std::lock_guard<std::mutex> guard(serverLock_);
  return lost_;
}

void TCPOperNetwork::Deliver(IOClient& client, unsigned sender) {
  uint64_t bytes = 0;
  size_t n = 0;
  while ((n = client.FrontPackets(batch_.data(), batch_.size(), bytes)) > 0) {
    if (cache != nullptr && sender != 0) {
      cache->ProcOperatorPackets(batch_.data(), n, sender);
    } else if (cache != nullptr) {
      cache->ProcKivoPackets(batch_.data(), n);
    }
    CountLink(client.counters, &LinkCounterState::packetsReceived, n);
    client.RemoveFront(bytes);
  }
}

void TCPOperNetwork::Loop() {
  LinkWait wait;
  std::vector<OperClient*> operators;
  std::vector<unsigned> operatorIds;  // what each connection brings is that operator's
  std::vector<size_t> operatorEntries;
  bool configReady = true, dataReady = true;
  while (!StopSeen() && configConnection.IsOpen() && dataConnection.IsOpen()) {
    configConnection.Send();  // a failed send closes the connection and ends the loop
    if (configReady) {
      configConnection.RecvFromNetwork(0);  // a closed stream closes the socket
      Deliver(configConnection);
    }
    if (dataReady) {
      // Read while each read fills the input: a short read means the socket is empty.
      for (int i = 0; i < kMaxDataReads && dataConnection.IsOpen(); ++i) {
        const uint64_t room = dataConnection.InputCapacity() - dataConnection.Used();
        const uint64_t before = dataConnection.Used();
        const int64_t held = dataConnection.RecvFromNetwork(0);
        Deliver(dataConnection);
        if (held <= 0 || static_cast<uint64_t>(held) - before < room) break;
      }
    }
    for (size_t i = 0; i < operators.size(); ++i) {
      if (!wait.Ready(operatorEntries[i])) continue;
      if (operators[i]->Recv()) Deliver(*operators[i], operatorIds[i]);
    }
    if (StopSeen() || !configConnection.IsOpen() || !dataConnection.IsOpen()) break;

    wait.Clear();
    const size_t configEntry = wait.AddReadable(configConnection.fd);
    const size_t dataEntry = wait.AddReadable(dataConnection.fd);
    operators.clear();
    operatorIds.clear();
    {
      std::lock_guard<std::mutex> guard(operatorsLock_);
      for (const auto& entry : operators_) {
        operators.push_back(entry.second.get());
        operatorIds.push_back(entry.first);
      }
    }
    operatorEntries.clear();
    for (OperClient* op : operators) operatorEntries.push_back(wait.AddReadable(op->WaitFd()));
    wait.Wait(configConnection, linkWake_);
    configReady = wait.Ready(configEntry);
    dataReady = wait.Ready(dataEntry);
  }
}

bool TCPOperNetwork::AddOperator(const std::string& address) {
  uint32_t parsed = 0;
  return ParseAddress(address, parsed) && AddOperator(parsed);
}

bool TCPOperNetwork::AddOperator(uint32_t address) {
  const uint32_t id = ntohl(address) & 0xFF;  // the last octet of the dotted address
  uint32_t target = address;
  uint32_t server = 0;
  // With a packet server given at start-up, operators live on that server's network.
  if (!requestedServer_.empty() && ParseAddress(requestedServer_, server)) target = htonl((ntohl(server) & 0xFFFFFF00u) | id);
  const int fd = SetOptNodelayOrClose(ConnectBounded(target, OperClient::kPort, false));
  if (fd < 0) return false;
  auto client = std::make_unique<OperClient>();
  SetSocketData(*client, fd, OperClient::kPort, target);
  {
    std::lock_guard<std::mutex> guard(operatorsLock_);
    // An id already registered keeps its live connection; this one is closed with its client.
    // A closed one (its application ended or restarted) is replaced, and kept allocated.
    auto it = operators_.find(id);
    if (it != operators_.end() && it->second->Open()) return true;
    if (it != operators_.end()) {
      replaced_.push_back(std::move(it->second));
      it->second = std::move(client);
    } else {
      operators_.emplace(id, std::move(client));
    }
  }
  linkWake_.Signal();  // the thread adds the new connection to its wait
  return true;
}

OperClient* TCPOperNetwork::GetOperator(uint32_t id) const {
  std::lock_guard<std::mutex> guard(operatorsLock_);
  const auto it = operators_.find(id);
  return it == operators_.end() ? nullptr : it->second.get();
}

std::map<uint32_t, OperClient*> TCPOperNetwork::GetOperators() const {
  std::lock_guard<std::mutex> guard(operatorsLock_);
  std::map<uint32_t, OperClient*> out;
  for (const auto& entry : operators_)
    if (entry.second->Open()) out.emplace(entry.first, entry.second.get());
  return out;
}

std::vector<uint32_t> TCPOperNetwork::ClosedOperators() const {
  std::lock_guard<std::mutex> guard(operatorsLock_);
  std::vector<uint32_t> out;
  for (const auto& entry : operators_)
    if (!entry.second->Open()) out.push_back(entry.first);
  return out;
}

}  // namespace Network
