#pragma once
// The system's socket interface behind one set of names: BSD sockets on POSIX systems,
// Winsock 2.2 on Windows. Descriptors stay `int` everywhere above this layer: a Windows
// SOCKET is a kernel handle, and 64-bit Windows keeps handles within 32 significant bits
// so that they can be passed between 32- and 64-bit processes.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

#include "platform/SocketLibrary.h"

namespace Platform {

#ifdef _WIN32
using SockLen = int;
using PollFd = WSAPOLLFD;
using IoLength = int;  // Winsock takes and returns int lengths
constexpr int kErrorNotSocket = WSAENOTSOCK;

inline int ToFd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
inline SOCKET ToSocket(int fd) { return static_cast<SOCKET>(fd); }
inline int LastSocketError() { return WSAGetLastError(); }
inline void SetLastSocketError(int error) { WSASetLastError(error); }
inline bool ErrorWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
// A non-blocking connect that goes on in the background.
inline bool ErrorConnectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
// A datagram longer than the buffer given (Winsock reports it as an error, with the head read).
inline bool ErrorTruncated(int error) { return error == WSAEMSGSIZE; }
inline int CloseSocket(int fd) { return ::closesocket(ToSocket(fd)); }
inline int SetNonblocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(ToSocket(fd), FIONBIO, &on) == 0 ? 0 : -1;
}
#else
using SockLen = socklen_t;
using PollFd = pollfd;
using IoLength = size_t;
constexpr int kErrorNotSocket = EBADF;

inline int ToFd(int s) { return s; }
inline int ToSocket(int fd) { return fd; }
inline int LastSocketError() { return errno; }
inline void SetLastSocketError(int error) { errno = error; }
inline bool ErrorWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
inline bool ErrorConnectPending(int error) { return error == EINPROGRESS; }
inline bool ErrorTruncated(int) { return false; }
inline int CloseSocket(int fd) { return ::close(fd); }
inline int SetNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}
#endif

// Integer socket options (Winsock passes them as char pointers).
inline int SetSockOptInt(int fd, int level, int name, int value) {
  return ::setsockopt(ToSocket(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
inline int GetSockOptInt(int fd, int level, int name, int* value) {
  SockLen len = sizeof *value;
  return ::getsockopt(ToSocket(fd), level, name, reinterpret_cast<char*>(value), &len);
}

// Readiness of the descriptors given within timeoutMs (-1: no limit); the result and the
// revents as poll(2). Negative descriptors are skipped, and a set with no open descriptor
// just waits out the time.
#ifdef _WIN32
int Poll(PollFd* fds, size_t count, int timeoutMs);
#else
inline int Poll(PollFd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
#endif

}  // namespace Platform
