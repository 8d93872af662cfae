/*
 * Wrappers for creating sockets, setting options, binding, listening, connecting, accepting and
 * checking readiness without waiting. Most setters return the descriptor on success and close it
 * and return -1 on failure, so callers chain them as fd = SetOptX(fd) and test once.
 * SetOptBroadcast and SetOptSendbufferSize instead return the error and leave the descriptor open.
 * The buffer checks read back what the system granted, halve it on Linux, try the privileged force
 * option, and warn once per direction.
 */
#include "network/SocketUtil.h"

#include "platform/Sockets.h"
#ifdef _WIN32
#include <mswsock.h>
#endif

#include <atomic>
#include <cstdio>

#include "protocol/Diagnostics.h"

namespace Network {

namespace {

// Returns the platform setter's result; a negative value means failure.
int SetIntOpt(int fd, int level, int name, int value) { return Platform::SetSockOptInt(fd, level, name, value); }

// Setters whose failure closes the descriptor.
int SetOrClose(int fd, int level, int name, int value) {
  // Closing here means a caller chaining setters only has to check for a negative result.
  if (SetIntOpt(fd, level, name, value) < 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

int GetIntOpt(int fd, int level, int name) {
  int value = 0;
  // Returns -1 on failure, which UsableBufferBytes passes through unchanged.
  if (Platform::GetSockOptInt(fd, level, name, &value) < 0) return -1;
  return value;
}

// Read back a buffer size; on a shortfall try the privileged option, else warn once.
int CheckBuf(int fd, int requested, int name, int forceName, const char* limitSetting, std::atomic<bool>& warned) {
  // Example on Linux: 1,000,000 bytes asked and 400,000 reported gives 200,000 usable, which is a
  // shortfall.
  int usable = UsableBufferBytes(GetIntOpt(fd, SOL_SOCKET, name));
  if (usable >= requested) return usable;
  // The force option needs privilege; when it is refused, the code falls through to the warning.
  if (forceName != 0 && SetIntOpt(fd, SOL_SOCKET, forceName, requested) == 0) {
    usable = UsableBufferBytes(GetIntOpt(fd, SOL_SOCKET, name));
    if (usable >= requested) return usable;
  }
  // exchange makes the warning appear once per process and direction, even when threads race.
  if (!warned.exchange(true)) {
    kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err,
                 "kivo network: socket buffer of %d bytes granted where %d were asked; bursts may be lost. "
                 "%s%s%s%d\n",
                 usable, requested, forceName != 0 ? "Raise the limit as root with: sysctl -w " : "Raise ",
                 limitSetting, forceName != 0 ? "=" : " to at least ", requested);
  }
  return usable;
}

// Process-wide flags, one for receive buffers and one for send buffers.
std::atomic<bool> gRecvBufWarned{false};
std::atomic<bool> gSendBufWarned{false};

}  // namespace

int CreateTCPSocket() { return Platform::ToFd(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
int CreateUDPSocket() {
  const int fd = Platform::ToFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
#if defined(_WIN32) && defined(SIO_UDP_CONNRESET)
  // Winsock turns an ICMP "port unreachable" for an earlier datagram into a receive error
  // that would close the socket; a datagram link has no connection to lose.
  if (fd >= 0) {
    // FALSE turns off the reporting of earlier datagrams' ICMP errors on receive.
    BOOL off = FALSE;
    DWORD bytes = 0;
    ::WSAIoctl(Platform::ToSocket(fd), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
#endif
  return fd;
}

int SetOptReusable(int fd) { return SetOrClose(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
int SetOptBroadcast(int fd) {
  // Unlike the other setters, this one returns the error and leaves the descriptor open.
  const int r = SetIntOpt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  return r < 0 ? r : fd;
}
int SetOptDontRoute(int fd) { return SetOrClose(fd, SOL_SOCKET, SO_DONTROUTE, 1); }
int SetOptRecvBuf(int fd, int bytes) { return SetOrClose(fd, SOL_SOCKET, SO_RCVBUF, bytes); }
int SetOptSendBuf(int fd, int bytes) { return SetOrClose(fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetOptNodelay(int fd) { return SetOrClose(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

int SetOptNonblock(int fd) {
  if (Platform::SetNonblocking(fd) < 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

int SetOptSendbufferSize(int fd, int bytes) {
  int current = 0;
  const int r = Platform::GetSockOptInt(fd, SOL_SOCKET, SO_SNDBUF, &current);
  if (r < 0) return r;
  // Only grows the buffer, never shrinks it; a failed read returns the error without closing the
  // descriptor.
  if (current >= bytes) return fd;
  const int s = SetIntOpt(fd, SOL_SOCKET, SO_SNDBUF, bytes);
  return s < 0 ? s : fd;
}

bool SetOptReportDrops(int fd) {
#ifdef SO_RXQ_OVFL
  // True only when the kernel accepted the option; on other platforms drop counts are not
  // available.
  return SetIntOpt(fd, SOL_SOCKET, SO_RXQ_OVFL, 1) == 0;
#else
  (void)fd;
  return false;
#endif
}

int UsableBufferBytes(int reported) {
#ifdef __linux__
  // Linux doubles the asked size to allow for its own bookkeeping and reports the double.
  return reported < 0 ? reported : reported / 2;
#else
  return reported;
#endif
}

int CheckRecvBuf(int fd, int requested) {
#ifdef SO_RCVBUFFORCE
  return CheckBuf(fd, requested, SO_RCVBUF, SO_RCVBUFFORCE, "net.core.rmem_max", gRecvBufWarned);
#else
  return CheckBuf(fd, requested, SO_RCVBUF, 0, "the system's socket receive buffer limit", gRecvBufWarned);
#endif
}

int CheckSendBuf(int fd, int requested) {
#ifdef SO_SNDBUFFORCE
  return CheckBuf(fd, requested, SO_SNDBUF, SO_SNDBUFFORCE, "net.core.wmem_max", gSendBufWarned);
#else
  return CheckBuf(fd, requested, SO_SNDBUF, 0, "the system's socket send buffer limit", gSendBufWarned);
#endif
}

void SetSocketData(SocketData& s, int fd, uint16_t port, uint32_t address) {
  s.fd = fd;
  // -1 makes IsUDP ask the socket for its type again; lostError is cleared for the new descriptor.
  s.streamKind = -1;
  s.lostError = 0;
  s.peer = sockaddr_in{};
  s.peer.sin_family = AF_INET;
  s.peer.sin_port = htons(port);
  s.peer.sin_addr.s_addr = address;
}

bool SetSocketData(SocketData& s, int fd, uint16_t port, const char* address) {
  in_addr parsed{};
  const bool ok = address != nullptr && ::inet_pton(AF_INET, address, &parsed) == 1;
  SetSocketData(s, fd, port, ok ? parsed.s_addr : 0);
  if (!ok) s.peer.sin_port = 0;  // port 0 is no destination: sends fail instead of going astray
  return ok;
}

int Bind(SocketData& s) {
  // peer serves as the local address here.
  const int r = ::bind(Platform::ToSocket(s.fd), reinterpret_cast<const sockaddr*>(&s.peer), sizeof s.peer);
  if (r < 0) s.Close();
  return r;
}

int Listen(SocketData& s) {
  // The backlog is 20 pending connections.
  const int r = ::listen(Platform::ToSocket(s.fd), 20);
  if (r < 0) s.Close();
  return r;
}

int Connect(SocketData& s) {
  const int r = ::connect(Platform::ToSocket(s.fd), reinterpret_cast<const sockaddr*>(&s.peer), sizeof s.peer);
  if (r < 0) s.Close();
  return r;
}

bool Accept(SocketData& listener, SocketData& out) {
  sockaddr_in from{};
  Platform::SockLen len = sizeof from;
  const int fd = Platform::ToFd(::accept(Platform::ToSocket(listener.fd), reinterpret_cast<sockaddr*>(&from), &len));
  // On failure out is left untouched; on success its old descriptor is closed first.
  if (fd < 0) return false;
  out.Close();
  out.fd = fd;
  out.peer = from;
  // An accepted socket is always a stream, so the later type query is skipped.
  out.streamKind = 0;
  return true;
}

int NoWaitSelect(int count, fd_set* readSet, fd_set* writeSet) {
  timeval zero{0, 0};
  // A zero timeout returns at once with the count of ready descriptors.
  return ::select(count, readSet, writeSet, nullptr, &zero);
}

bool PollReadable(int fd) {
  if (fd < 0) return false;
  Platform::PollFd p{Platform::ToSocket(fd), POLLIN, 0};
  // POLLHUP and POLLERR count as readable, so that a closed or failed socket is read and its end
  // is noticed.
  return Platform::Poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace Network
