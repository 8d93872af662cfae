#pragma once
// Loopback sockets for the tests of the platform layer (run inside a private namespace).
#include <cstdint>
#include <vector>

#include "platform/Sockets.h"

namespace Network {
namespace test {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  Platform::SockLen len = sizeof a;
  if (::getsockname(Platform::ToSocket(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A UDP socket bound to a free loopback port; -1 on failure.
inline int BoundUdp() {
  const int fd = Platform::ToFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(0);
  if (::bind(Platform::ToSocket(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

// A connected loopback TCP pair whose writer is non-blocking.
struct StreamPair {
  int writer = -1;
  int reader = -1;
  ~StreamPair() {
    if (writer >= 0) Platform::CloseSocket(writer);
    if (reader >= 0) Platform::CloseSocket(reader);
  }
  bool Open() {
    const int listener = Platform::ToFd(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (listener < 0) return false;
    sockaddr_in a = Loopback(0);
    bool ok = ::bind(Platform::ToSocket(listener), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(Platform::ToSocket(listener), 1) == 0;
    a = Loopback(LocalPort(listener));
    writer = ok ? Platform::ToFd(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) : -1;
    ok = writer >= 0 && ::connect(Platform::ToSocket(writer), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    reader = ok ? Platform::ToFd(::accept(Platform::ToSocket(listener), nullptr, nullptr)) : -1;
    Platform::CloseSocket(listener);
    return reader >= 0 && Platform::SetNonblocking(writer) == 0;
  }
  // Writes until the connection takes no more (the reader reads nothing meanwhile).
  bool Fill() {
    const std::vector<char> chunk(65536, 0);
    for (int i = 0; i < 100000; ++i) {
      if (::send(Platform::ToSocket(writer), chunk.data(), static_cast<Platform::IoLength>(chunk.size()), 0) < 0)
        return Platform::ErrorWouldBlock(Platform::LastSocketError());
    }
    return false;
  }
};

}  // namespace test
}  // namespace Network
