// The wake-up on Windows: a UDP socket on the loopback interface that is connected to itself,
// so that it waits in the same WSAPoll as the link's sockets. Signal sends it one byte,
// Clear reads everything queued. The socket is made on first use, not when the object is
// constructed: the configuration ring's wake-up is built while the library loads, where the
// socket library must not be started.
#include "network/WakeUp.h"

#include <mutex>

#include "platform/Sockets.h"

namespace Network {

namespace {

int OpenSelfConnectedSocket() {
  const int fd = Platform::ToFd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (fd < 0) return -1;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Platform::SockLen len = sizeof self;
  const auto* address = reinterpret_cast<const sockaddr*>(&self);
  if (::bind(Platform::ToSocket(fd), address, sizeof self) != 0 ||
      ::getsockname(Platform::ToSocket(fd), reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(Platform::ToSocket(fd), address, sizeof self) != 0 || Platform::SetNonblocking(fd) != 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}


}  // namespace

WakeUp::WakeUp() = default;

WakeUp::~WakeUp() {
  if (readFd_ >= 0) {
    Platform::CloseSocket(readFd_);
    Platform::ReleaseSocketLibrary();
  }
}

void WakeUp::Open() const {
  std::call_once(once_, [this] {
    if (!Platform::AcquireSocketLibrary()) return;
    const int fd = OpenSelfConnectedSocket();
    if (fd < 0) {
      Platform::ReleaseSocketLibrary();
      return;
    }
    readFd_ = writeFd_ = fd;
  });
}

int WakeUp::Fd() const {
  Open();
  return readFd_;
}

void WakeUp::Signal() {
  Open();
  if (writeFd_ < 0) return;
  const char one = 1;
  // A full socket buffer already wakes the reader: a failed send loses nothing.
  ::send(Platform::ToSocket(writeFd_), &one, 1, 0);
}

void WakeUp::Clear() {
  if (readFd_ < 0) return;
  char sink[64];
  while (::recv(Platform::ToSocket(readFd_), sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace Network
