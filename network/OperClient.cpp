/*
 * Client for one TCP connection to an operator: it owns its own outgoing packet ring, and each
 * request method hands SendPacket a packet size and a lambda that writes the header (and any body)
 * into the packet. Send, Recv, Open and WaitFd all take socketLock_, so calls from other threads
 * and the network thread never touch the socket at the same time. Recv reads only when poll says
 * the socket is readable, and Open peeks without consuming, so the bytes stay for the network
 * thread.
 */
#include "network/OperClient.h"

#include <algorithm>
#include <cstring>

#include "network/SocketUtil.h"
#include "platform/Sockets.h"
#include "protocol/KivoPacket.h"

namespace Network {

namespace {

// Size of the trial descriptor body that SendTrialDesc copies after the header.
constexpr size_t kTrialDescBytes = 874;

// The header of a packet for an operator: bytes 1-3 zero.
void OperatorHeader(uint8_t* out, size_t bytes, uint32_t time, uint8_t propertyProcessor, uint16_t propertyId) {
  // The first header field holds the length in 4-byte words, so bytes must be a multiple of 4 and
  // at most 255 words; 12 bytes gives 3.
  kivo::WriteHeader(out, static_cast<uint8_t>(bytes / 4), time, propertyProcessor, 0, propertyId);
}

}  // namespace

// The ring has to exist before the OperClient constructor hands ownRing.get() to IOClient.
detail::OperRing::OperRing() : ownRing(std::make_unique<CircularKivoBuffer>(OperClient::kRingBytes, "lorvel")) {}

// Sending starts at the current commit point, so nothing published before construction goes out.
OperClient::OperClient() : IOClient(ownRing.get(), kMaxWrite, kInputBytes) { StartAt(ownRing->Committed()); }

OperClient::~OperClient() = default;

int64_t OperClient::Send() {
  std::lock_guard<std::mutex> guard(socketLock_);
  return OutputClient::Send();
}

bool OperClient::RequestAll() {
  // A header-only packet with time 0 addressed to all processors.
  return SendPacket(kivo::kHeaderBytes, [](uint8_t* p) { OperatorHeader(p, kivo::kHeaderBytes, 0, kivo::kAllProcessors, 0); });
}

bool OperClient::RequestTrialDesc() {
  return SendPacket(kivo::kHeaderBytes, [](uint8_t* p) {
    OperatorHeader(p, kivo::kHeaderBytes, 0, kivo::kTrialDescriptorProcessor, kivo::kTrialDescriptorProperty);
  });
}

bool OperClient::SendTrialDesc(const uint8_t* descriptor) {
  // 12 + 874 bytes round up to 888, 222 words.
  const size_t bytes = descriptor != nullptr ? (kivo::kHeaderBytes + kTrialDescBytes + 3) / 4 * 4 : kivo::kHeaderBytes;
  return SendPacket(bytes, [&](uint8_t* p) {
    OperatorHeader(p, bytes, 1, kivo::kTrialDescriptorProcessor, kivo::kTrialDescriptorProperty);
    if (descriptor != nullptr) std::memcpy(p + kivo::kHeaderBytes, descriptor, kTrialDescBytes);
  });
}

bool OperClient::Recv() {
  std::lock_guard<std::mutex> guard(socketLock_);
  // Returns false without reading when nothing is waiting, so the caller never blocks here.
  if (!PollReadable(fd)) return false;
  RecvFromNetwork(0);
  return true;
}

bool OperClient::Open() const {
  std::lock_guard<std::mutex> guard(socketLock_);
  if (fd < 0) return false;
  // An end the operator sent that the network thread has not read yet counts as closed.
  char next = 0;
  // A peek that returns 0 means the peer ended the stream; a failed peek (-1) still counts as
  // open, and the peeked byte stays queued.
  return !PollReadable(fd) ||
         ::recv(Platform::ToSocket(fd), &next, 1, MSG_PEEK) != 0;
}

int OperClient::WaitFd() const {
  std::lock_guard<std::mutex> guard(socketLock_);
  // Read under the lock because Close on another thread may set fd to -1.
  return fd;
}

}  // namespace Network
