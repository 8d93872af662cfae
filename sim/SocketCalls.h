#pragma once
// The simulator's socket calls that differ between platforms, through the platform layer:
// on Linux exactly the calls it always made, on Windows their Winsock counterparts.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Sockets.h"

namespace kivo::sim {

// A non-blocking socket that child processes do not inherit; -1 on failure.
inline int OpenSocket(int type) {
#ifdef _WIN32
  const int fd = Platform::ToFd(::socket(AF_INET, type, 0));
  if (fd >= 0 && Platform::SetNonblocking(fd) != 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
#else
  return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#endif
}

inline std::string SocketErrorText() {
#ifdef _WIN32
  return "Winsock error " + std::to_string(Platform::LastSocketError());
#else
  return std::strerror(errno);
#endif
}

// Reads without waiting (the simulator's sockets are non-blocking on Windows).
inline int64_t RecvNow(int fd, void* buffer, size_t length) {
#ifdef _WIN32
  return ::recv(Platform::ToSocket(fd), static_cast<char*>(buffer), static_cast<int>(length), 0);
#else
  return ::recv(fd, buffer, length, MSG_DONTWAIT);
#endif
}

// Writes without waiting; a closed peer gives an error, never a signal.
inline int64_t SendNow(int fd, const void* data, size_t length) {
#ifdef _WIN32
  return ::send(Platform::ToSocket(fd), static_cast<const char*>(data), static_cast<int>(length), 0);
#else
  return ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
}

}  // namespace kivo::sim
