/*
 * POSIX needs no socket library start: acquiring always succeeds and no users are counted.
 */
#include "platform/Sockets.h"

namespace Platform {

bool AcquireSocketLibrary() { return true; }
void ReleaseSocketLibrary() {}
int SocketLibraryUsers() { return 0; }

}  // namespace Platform
