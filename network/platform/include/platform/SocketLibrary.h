#pragma once
// Start and release of the system's socket library, without its headers.

namespace Platform {

// The socket library: Windows needs it started (version 2.2) before the first socket and
// released after the last one; the count of users makes start and release pair up however
// many links, wake-ups and programs use it at once. Nothing to do elsewhere.
bool AcquireSocketLibrary();
void ReleaseSocketLibrary();
// Holders of the library right now (0 when it is released; always 0 where none is needed).
int SocketLibraryUsers();

// Holds the socket library for its lifetime.
class SocketLibrary {
 public:
  SocketLibrary() : ok_(AcquireSocketLibrary()) {}
  ~SocketLibrary() {
    if (ok_) ReleaseSocketLibrary();
  }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace Platform
