#pragma once
// Takes the route to the instrument network's broadcast address (192.168.42.255) away inside
// the test's own network namespace, so that sends there fail with EHOSTUNREACH ("No route to
// host") until it is given back. The route goes into the local table, ahead of the broadcast
// route there: the kernel asks the local table first, so a route in the main table would
// never be looked at. Only for programs run under tests/netns-run.
#include <cstdlib>
#include <string>

namespace kivo_test {

class RouteDown {
 public:
  RouteDown() : down_(Ip("prepend") == 0) {}
  ~RouteDown() { Restore(); }
  RouteDown(const RouteDown&) = delete;
  RouteDown& operator=(const RouteDown&) = delete;

  // False where routes cannot be changed (no `ip`, not privileged in the namespace).
  bool Down() const { return down_; }
  void Restore() {
    if (down_) Ip("del");
    down_ = false;
  }

 private:
  static int Ip(const char* verb) {
    const std::string command =
        std::string("ip route ") + verb + " unreachable 192.168.42.255/32 table local 2>/dev/null";
    return std::system(command.c_str());
  }
  bool down_;
};

}  // namespace kivo_test
