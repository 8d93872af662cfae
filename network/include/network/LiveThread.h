#pragma once
// The operating system's id of a link's network thread, while that thread runs. The thread
// enters on its first step and leaves on its last; whoever acts on the id (setting its
// scheduling priority) does so inside With, which the thread cannot leave meanwhile, so an
// id is never used once its thread has ended and the system may have given it to another.
#include <mutex>

namespace Network {

class LiveThread {
 public:
  void Enter(int id) {
    const std::lock_guard<std::mutex> hold(lock_);
    id_ = id;
  }
  void Leave() {
    const std::lock_guard<std::mutex> hold(lock_);
    id_ = -1;
  }
  // The id while the thread runs, else -1 (only a hint: it may end right after).
  int Id() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return id_;
  }
  // Runs act(id) while the thread cannot end; false, with act not run, when no thread runs.
  // act must be short and take no lock the network thread holds.
  template <typename Act>
  bool With(Act&& act) const {
    const std::lock_guard<std::mutex> hold(lock_);
    if (id_ <= 0) return false;
    act(id_);
    return true;
  }

  // Held by the thread's body from its first step to its last.
  class Scope {
   public:
    Scope(LiveThread& live, int id) : live_(live) { live_.Enter(id); }
    ~Scope() { live_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LiveThread& live_;
  };

 private:
  mutable std::mutex lock_;
  int id_ = -1;
};

}  // namespace Network
