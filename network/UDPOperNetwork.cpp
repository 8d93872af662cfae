#include "network/UDPOperNetwork.h"

#include <cstdio>
#include <exception>

#include "network/LinkCounters.h"
#include "network/LinkWait.h"
#include "network/NetworkState.h"
#include "network/SocketUtil.h"
#include "platform/Sockets.h"
#include "protocol/Framing.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoPacket.h"
#include "protocol/Diagnostics.h"

namespace Network {

UDPOperNetwork::UDPOperNetwork(kivo::KivoPacketReceiver* receiver, const std::string& addr, CircularKivoBuffer& ring)
    : UDPNetwork(ring),
      cache(receiver), address(addr.empty() ? kDefaultAddress : addr), receiveClient(nullptr, kDatagramLimit, kInputBytes) {
  receiveClient.errorLog = &errors_;
  receiveClient.counters = &counters_;
}

// The thread reads receiveClient and the receiver: it must end before they go away.
UDPOperNetwork::~UDPOperNetwork() { StopThread(); }

bool UDPOperNetwork::StartUp() {
  return StartThread([this] {
    try {
      ServerMain(0, 0, address, false);
    } catch (const std::exception& e) {
      // An escaping exception would end the host process; end the link instead.
      kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "kivo network: UDP link stopped: %s\n", e.what());
      SetRunState(kLinkEnded);
    }
  });
}

bool UDPOperNetwork::Initialize(uint16_t recvPort, uint16_t sendPort, const std::string& addr, bool broadcast) {
  // Start from an empty configuration ring; if a producer holds it too long, send only what
  // is published from now on.
  ring_.Reset();
  sendClient.StartAt(ring_.Committed());

  const int fd = OpenSocket(true);
  if (fd < 0) return false;
  CheckRecvBuf(fd, kSocketRecvBuf);
  SetOptReportDrops(fd);
  SetSocketData(receiveClient, fd, recvPort, uint32_t{0});
  in_addr given{};
  const bool unicast = ::inet_pton(AF_INET, addr.c_str(), &given) == 1 && (ntohl(given.s_addr) & 0xFFu) != 0xFFu;
  // An instrument on loopback (the desk's simulator) sends from its own address: packets of
  // another loopback instrument are never this link's, whichever port they were sent to.
  if (unicast && (ntohl(given.s_addr) >> 24) == 127u) loopbackSource_ = given.s_addr;
  if (ownAddress_) {
    in_addr own{};
    if (::inet_pton(AF_INET, addr.c_str(), &own) == 1) {
      // Bound to the instrument's address where this host has it; elsewhere every address.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(recvPort);
      local.sin_addr = own;
      if (::bind(Platform::ToSocket(fd), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
        receiveClient.peer.sin_addr = own;
      // A broadcast address names a network, not one instrument: no sender to keep to.
      if ((ntohl(own.s_addr) & 0xFFu) != 0xFFu) onlySource_ = own.s_addr;
    }
  }
  receiveClient.SetDatagramFilter(
      [this](const uint8_t* bytes, size_t length, uint32_t source) { return Filter(bytes, length, source); });
  if (!UDPNetwork::Initialize(recvPort, sendPort, addr, broadcast)) return false;
  if (receiveClient.peer.sin_addr.s_addr != 0) return true;  // bound above
  return Bind(receiveClient) >= 0;
}

void UDPOperNetwork::ServerMain(uint16_t, uint16_t, const std::string& addr, bool) {
  if (!Initialize(kRecvPort, kSendPort, addr, true)) return;  // the run state keeps its value
  if (StopRequested()) {
    SetRunState(kLinkEnded);
    return;
  }
  SetRunState(kLinkRunning);
  LinkWait wait;
  while (!StopRequested()) {
    sendClient.Send();
    const bool queued = DrainReceived(receiveClient, cache, batch_);
    if (!NoteFailures()) break;
    // Datagrams already read and not yet filed: the next turn takes them without waiting.
    if (queued) continue;
    // The socket is always in the wait: a datagram is read as soon as the kernel has it
    // (samples are readable within a fraction of a millisecond of reaching the machine).
    wait.Clear();
    wait.AddReadable(receiveClient.fd);
    wait.Wait(sendClient, linkWake_);
  }
  // What was queued before the stop still leaves (a closing session's last writes).
  sendClient.Send();
  SetRunState(kLinkEnded);
}

std::string UDPOperNetwork::Failure() const {
  if (!sendClient.IsOpen()) return "sending failed: " + ClosedText(sendClient.lostError);
  if (!receiveClient.IsOpen()) return "receiving failed: " + ClosedText(receiveClient.lostError);
  if (!errors_.SendsFailedTooLong()) return {};
  return "sends failing for " + std::to_string(LinkErrors::kSendsFailingLimit.count()) +
         " s: " + SocketErrorText(errors_.LastSendError());
}

bool UDPOperNetwork::NoteFailures() {
  if (!lostNoted_) {
    std::string why = Failure();
    if (!why.empty()) {
      std::lock_guard<std::mutex> guard(lostLock_);
      lost_ = std::move(why);
      lostNoted_ = true;
    }
  }
  return sendClient.IsOpen();
}

std::string UDPOperNetwork::LostReason() const {
  std::lock_guard<std::mutex> guard(lostLock_);
  return lost_;
}

int UDPOperNetwork::Filter(const uint8_t* bytes, size_t length, uint32_t source) {
  if (source == 0) return IOClient::kAnySender;  // the platform does not say: nothing to tell apart
  bool instrument = false, trial = false;
  // The packets of the datagram, by the framing rule; a datagram never continues in the next.
  for (size_t at = 0; at < length;) {
    const kivo::Frame f = kivo::FrontFrame(bytes + at, length - at);
    if (f.kind != kivo::Frame::Kind::Packet) break;
    const uint8_t processor = bytes[at + 1];  // within the header FrontFrame found whole
    // Another instrument's packet: the whole datagram is not this link's.
    if (processor <= 128 && source != onlySource_ && onlySource_ != 0) return IOClient::kDropDatagram;
    if (processor <= 128 && source != loopbackSource_ && loopbackSource_ != 0 && (ntohl(source) >> 24) == 127u)
      return IOClient::kDropDatagram;
    if (processor == kivo::kInstrumentProcessor) {
      instrument = true;
    } else if (processor == kivo::kTrialDescriptorProcessor) {
      trial = true;
    } else if (processor > 128) {  // an operator's own packet
      std::atomic<uint32_t>& known = operatorSources_[processor];
      if (known.load(std::memory_order_relaxed) != source) known.store(source, std::memory_order_relaxed);
    }
    at += f.length;
  }
  if (instrument && instrumentSource_.load(std::memory_order_relaxed) != source)
    instrumentSource_.store(source, std::memory_order_relaxed);
  // A trial answer from an address that is one operator's alone is that operator's.
  return trial ? static_cast<int>(OperatorAt(source)) : IOClient::kAnySender;
}

unsigned UDPOperNetwork::OperatorAt(uint32_t source) const {
  if (source == 0 || source == instrumentSource_.load(std::memory_order_relaxed)) return 0;
  unsigned found = 0;
  for (unsigned n = kivo::kFirstOperatorId + 1; n <= kivo::kLastOperatorId; ++n) {
    if (operatorSources_[n].load(std::memory_order_relaxed) != source) continue;
    if (found != 0) return 0;  // two operators at one address: neither can be told apart
    found = n;
  }
  return found;
}

bool UDPOperNetwork::Broadcasts() const {
  in_addr a{};
  return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) & 0xFFu) == 0xFFu;
}

uint32_t UDPOperNetwork::OperatorSource(unsigned n) const {
  if (n >= operatorSources_.size()) return 0;
  const uint32_t source = operatorSources_[n].load(std::memory_order_relaxed);
  return source != 0 && OperatorAt(source) == n ? source : 0;
}

bool UDPOperNetwork::SendTo(uint32_t address, const uint8_t* packet, size_t length) {
  const int fd = CreateUDPSocket();
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kSendPort);
  peer.sin_addr.s_addr = address;
  const auto sent = ::sendto(Platform::ToSocket(fd), reinterpret_cast<const char*>(packet),
                             static_cast<Platform::IoLength>(length), 0, reinterpret_cast<const sockaddr*>(&peer),
                             sizeof peer);
  Platform::CloseSocket(fd);
  return sent >= 0 && static_cast<size_t>(sent) == static_cast<size_t>(length);
}

}  // namespace Network
