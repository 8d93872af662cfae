#pragma once
// kivolib's session handle: one connection of several (kv_session_open), and the scope in
// which a kvs_ function runs its flat twin on it.
#include <memory>

#include "connection/Session.h"
#include "kivolib.h"

struct kv_session {
  std::shared_ptr<kivo::Session> session;
};

namespace kv {

// While it lives, this thread's kivolib calls act on `s` (a null handle: on no connection).
class ActOn {
 public:
  explicit ActOn(const kv_session* s) : acting_(s != nullptr ? s->session : nullptr) {}

 private:
  kivo::ActingSession acting_;
};

}  // namespace kv
