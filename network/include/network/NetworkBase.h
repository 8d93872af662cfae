#pragma once
// What connection control sees of a link: its shutdown. Received packets never leave the
// network thread: the link hands them to its receiver there.
#include <string>

#include "platform/SocketLibrary.h"

namespace Network {

class NetworkBase {
 public:
  virtual ~NetworkBase() = default;
  // Stops the network thread and waits for it (never from the network thread itself).
  virtual void Shutdown() = 0;
  // The operating system's id of the link's network thread (the Linux thread id), for
  // setting its scheduling priority; -1 when the thread has not started or the platform
  // gives none.
  virtual int NetworkThreadId() const { return -1; }
  // Why the link ended on its own (the peer closed or reset its connection, a receive or
  // send failed), in a few words such as "connection reset"; empty while it runs and after
  // a requested stop. A link without connections never ends on its own.
  virtual std::string LostReason() const { return {}; }

 private:
  // Held from before the link's first socket until after its last (members of derived
  // classes close theirs first).
  Platform::SocketLibrary socketLibrary_;
};

}  // namespace Network
