#pragma once
// Plain sockets for the link tests' stand-in peers, the same on every platform (through the
// platform layer). The first socket starts the socket library for the rest of the program.
#include <cstddef>
#include <cstdint>

#include "platform/Sockets.h"

namespace Network {
namespace test {

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

inline int Socket(int type, bool nonblocking = false) {
  static Platform::SocketLibrary library;  // for the program's lifetime
  const int fd = Platform::ToFd(::socket(AF_INET, type, 0));
  if (fd >= 0 && nonblocking) Platform::SetNonblocking(fd);
  return fd;
}
inline void CloseFd(int fd) {
  if (fd >= 0) Platform::CloseSocket(fd);
}
inline int SetOpt(int fd, int level, int name, int value) { return Platform::SetSockOptInt(fd, level, name, value); }
inline sockaddr_in Address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}
inline int Bind(int fd, const sockaddr_in& a) {
  return ::bind(Platform::ToSocket(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
inline int Connect(int fd, const sockaddr_in& a) {
  return ::connect(Platform::ToSocket(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
inline int Listen(int fd, int backlog) { return ::listen(Platform::ToSocket(fd), backlog); }
inline int Accept(int fd) { return Platform::ToFd(::accept(Platform::ToSocket(fd), nullptr, nullptr)); }
// > 0 when fd became readable within timeoutMs.
inline int PollIn(int fd, int timeoutMs) {
  Platform::PollFd p{Platform::ToSocket(fd), POLLIN, 0};
  return Platform::Poll(&p, 1, timeoutMs);
}
inline int64_t Recv(int fd, void* buffer, size_t length) {
  return ::recv(Platform::ToSocket(fd), static_cast<char*>(buffer), static_cast<Platform::IoLength>(length), 0);
}
inline int64_t Send(int fd, const void* data, size_t length, int flags = 0) {
  return ::send(Platform::ToSocket(fd), static_cast<const char*>(data), static_cast<Platform::IoLength>(length),
                flags | kNoSignal);
}
inline int64_t SendTo(int fd, const void* data, size_t length, const sockaddr_in& a) {
  return ::sendto(Platform::ToSocket(fd), static_cast<const char*>(data), static_cast<Platform::IoLength>(length), 0,
                  reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace test
}  // namespace Network
