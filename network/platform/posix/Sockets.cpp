#include "platform/Sockets.h"

namespace Platform {

int Poll(PollFd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

bool AcquireSocketLibrary() { return true; }
void ReleaseSocketLibrary() {}
int SocketLibraryUsers() { return 0; }

}  // namespace Platform
