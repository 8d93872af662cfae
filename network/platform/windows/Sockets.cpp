#include "platform/Sockets.h"

#include <mutex>
#include <vector>

namespace Platform {

namespace {
std::mutex gLibraryLock;
int gLibraryUsers = 0;
}  // namespace

bool AcquireSocketLibrary() {
  const std::lock_guard<std::mutex> hold(gLibraryLock);
  if (gLibraryUsers == 0) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
      ::WSACleanup();
      return false;
    }
  }
  ++gLibraryUsers;
  return true;
}

void ReleaseSocketLibrary() {
  const std::lock_guard<std::mutex> hold(gLibraryLock);
  if (gLibraryUsers > 0 && --gLibraryUsers == 0) ::WSACleanup();
}

int SocketLibraryUsers() {
  const std::lock_guard<std::mutex> hold(gLibraryLock);
  return gLibraryUsers;
}

int Poll(PollFd* fds, size_t count, int timeoutMs) {
  // WSAPoll refuses an empty set and closed entries: it gets the open ones only.
  thread_local std::vector<WSAPOLLFD> open;
  thread_local std::vector<size_t> where;
  open.clear();
  where.clear();
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (static_cast<int>(fds[i].fd) < 0 || fds[i].fd == INVALID_SOCKET) continue;
    open.push_back(fds[i]);
    where.push_back(i);
  }
  if (open.empty()) {
    if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int r = ::WSAPoll(open.data(), static_cast<ULONG>(open.size()), timeoutMs);
  if (r > 0) {
    for (size_t k = 0; k < open.size(); ++k) fds[where[k]].revents = open[k].revents;
  }
  return r;
}

}  // namespace Platform
