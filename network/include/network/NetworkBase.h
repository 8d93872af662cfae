#pragma once
// What connection control sees of a link: its shutdown. Received packets never leave the
// network thread: the link hands them to its receiver there.
#include <atomic>
#include <functional>
#include <string>

#include "network/LinkCounters.h"
#include "network/LinkErrors.h"
#include "network/NetworkState.h"
#include "platform/SocketLibrary.h"
#include "platform/Thread.h"

namespace Network {

class NetworkBase {
 public:
  virtual ~NetworkBase() = default;
  // Stops the network thread and waits for it (never from the network thread itself).
  virtual void Shutdown() = 0;
  // The operating system's id of the link's network thread (the Linux thread id), for
  // setting its scheduling priority; -1 when the thread has not started or the platform
  // gives none. Only a hint: the thread may end right after; act through WithNetworkThread.
  virtual int NetworkThreadId() const { return -1; }
  // Runs act(id) with the id of the link's network thread while that thread cannot end;
  // false, with act not run, when no network thread runs (not started, or ended).
  virtual bool WithNetworkThread(const std::function<void(int)>& act) const {
    (void)act;
    return false;
  }
  // Why the link ended on its own (the peer closed or reset its connection, a receive or
  // send failed, sends kept failing), in a few words such as "connection reset"; empty
  // while it runs and after a requested stop.
  virtual std::string LostReason() const { return {}; }
  // The failed sends and receives of the link's own sockets so far (any thread).
  virtual LinkErrorFigures Errors() const { return {}; }
  // kLinkNotRun before the link's thread ran, kLinkRunning while it is in its loop,
  // kLinkEnded after it left the loop (any thread).
  int RunState() const { return runState_.load(std::memory_order_acquire); }
  // What this link received and lost so far (any thread).
  LinkCounters Counters() const { return counters_.Read(); }
  // How the network thread is scheduled ("real-time (FIFO 1)", "nice -10", "highest",
  // "normal"; Platform::RaiseReceiveThread); "normal" before it starts.
  const char* Scheduling() const {
    return Platform::ReceiveSchedulingText(scheduling_.load(std::memory_order_relaxed));
  }

 protected:
  void SetRunState(int state) { runState_.store(state, std::memory_order_seq_cst); }
  // First thing on the network thread: raised as far as the process may.
  void RaiseThread() { scheduling_.store(Platform::RaiseReceiveThread(), std::memory_order_relaxed); }
  std::atomic<Platform::ReceiveScheduling> scheduling_{Platform::ReceiveScheduling::kNormal};
  LinkCounterState counters_;  // the link's clients count into it

 private:
  std::atomic<int> runState_{kLinkNotRun};
  // Held from before the link's first socket until after its last (members of derived
  // classes close theirs first).
  Platform::SocketLibrary socketLibrary_;
};

}  // namespace Network
