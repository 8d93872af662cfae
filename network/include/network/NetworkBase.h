#pragma once
// What connection control sees of a link: front packet access and shutdown.
#include "protocol/KivoPacket.h"

namespace Network {

class NetworkBase {
 public:
  virtual ~NetworkBase() = default;
  // The front whole received packet, or an invalid view (Valid() false).
  virtual kivo::KivoPacket RecvConfigPacket() = 0;
  // Removes that front packet; false when it is not the front one.
  virtual bool DeleteConfigPacket(const kivo::KivoPacket& packet) = 0;
  // Stops the network thread and waits for it (never from the network thread itself).
  virtual void Shutdown() = 0;
  // The operating system's id of the link's network thread (the Linux thread id), for
  // setting its scheduling priority; -1 when the thread has not started or the platform
  // gives none.
  virtual int NetworkThreadId() const { return -1; }
};

}  // namespace Network
