#pragma once
// Socket utility functions of the links. Every setter returns the descriptor on success;
// on failure most close the descriptor, as each line says.
#include "platform/Sockets.h"

#include <cstdint>

#include "network/SocketData.h"

namespace Network {

int CreateTCPSocket();  // -1 on failure
int CreateUDPSocket();  // -1 on failure

int SetOptReusable(int fd);           // SO_REUSEADDR; failure closes fd, -1
int SetOptBroadcast(int fd);          // SO_BROADCAST; failure returns the negative result, fd stays open
int SetOptDontRoute(int fd);          // SO_DONTROUTE; failure closes fd, -1
int SetOptRecvBuf(int fd, int bytes); // SO_RCVBUF; failure closes fd, -1
int SetOptSendBuf(int fd, int bytes); // SO_SNDBUF; failure closes fd, -1
int SetOptNodelay(int fd);            // TCP_NODELAY; failure closes fd, -1
int SetOptNonblock(int fd);           // non-blocking mode; failure closes fd, -1
// Raises SO_SNDBUF to bytes when it is smaller; failure returns the negative result, fd stays open.
int SetOptSendbufferSize(int fd, int bytes);
// Asks the platform to report kernel drops with each received datagram (SO_RXQ_OVFL on
// Linux). Best effort: false where unavailable; fd stays open either way.
bool SetOptReportDrops(int fd);

// Reads back a socket buffer size after setting it. Where the kernel granted less than asked
// (Linux caps at net.core.rmem_max / wmem_max), tries the privileged variant and otherwise
// prints one warning per process naming the setting to raise. Returns the usable bytes.
int CheckRecvBuf(int fd, int requested);
int CheckSendBuf(int fd, int requested);
// The bytes a requested buffer size yields when the kernel reports `reported` (Linux reports
// twice the usable size).
int UsableBufferBytes(int reported);

// Stores fd and the IPv4 peer. address: 32-bit value in network byte order, 0 = any local
// address; port in host order.
void SetSocketData(SocketData& socketData, int fd, uint16_t port, uint32_t address);
// The same with dotted text. Text that is not a dotted IPv4 address stores the descriptor with
// no usable peer and returns false (it never turns into the all-ones broadcast address).
bool SetSocketData(SocketData& socketData, int fd, uint16_t port, const char* address);

int Bind(SocketData& socketData);     // failure: Close(), negative result
int Listen(SocketData& socketData);   // backlog 20; failure: Close(), negative result
int Connect(SocketData& socketData);  // blocking; failure: Close(), negative result
bool Accept(SocketData& listener, SocketData& out);
// Readiness poll with zero time-out over fd_sets (descriptors must lie below FD_SETSIZE).
int NoWaitSelect(int count, fd_set* readSet, fd_set* writeSet);
// Readiness of one descriptor for reading, with zero time-out; safe for any descriptor value.
bool PollReadable(int fd);

}  // namespace Network
