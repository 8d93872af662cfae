#include "platform/Sockets.h"

#include <windows.h>

#include <mutex>
#include <vector>

namespace Platform {

namespace {
std::mutex gLibraryLock;
int gLibraryUsers = 0;

// Whether the process is ending: the loader runs the libraries' static objects under its
// lock, and a connection the program left open is closed by them there (its switch-off is
// still sent). Winsock is not cleaned up then: WSACleanup must not run under the loader
// lock, and the end of the process releases it anyway.
bool ProcessEnding() {
  using ShutdownInProgress = BOOLEAN(WINAPI*)(void);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
                                            ::GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}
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
  if (gLibraryUsers > 0 && --gLibraryUsers == 0 && !ProcessEnding()) ::WSACleanup();
}

int SocketLibraryUsers() {
  const std::lock_guard<std::mutex> hold(gLibraryLock);
  return gLibraryUsers;
}

int Poll(PollFd* fds, size_t count, int timeoutMs) {
  // WSAPoll refuses an empty set and closed entries: it gets the open ones only. The copies
  // live on the stack (a network thread waits on a few descriptors), on the heap past that;
  // never in a thread-local with a destructor, which would make the C++ runtime pin the DLL
  // so that FreeLibrary could never unload it.
  constexpr size_t kOnStack = 16;
  WSAPOLLFD openOnStack[kOnStack];
  size_t whereOnStack[kOnStack];
  std::vector<WSAPOLLFD> openOnHeap;
  std::vector<size_t> whereOnHeap;
  if (count > kOnStack) {
    openOnHeap.resize(count);
    whereOnHeap.resize(count);
  }
  WSAPOLLFD* open = count > kOnStack ? openOnHeap.data() : openOnStack;
  size_t* where = count > kOnStack ? whereOnHeap.data() : whereOnStack;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (static_cast<int>(fds[i].fd) < 0 || fds[i].fd == INVALID_SOCKET) continue;
    open[n] = fds[i];
    where[n] = i;
    ++n;
  }
  if (n == 0) {
    if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int r = ::WSAPoll(open, static_cast<ULONG>(n), timeoutMs);
  if (r > 0) {
    for (size_t k = 0; k < n; ++k) fds[where[k]].revents = open[k].revents;
  }
  return r;
}

}  // namespace Platform
