#pragma once
// A scripted stand-in for the instrument, for the connection tests that need what the
// simulator does not do on purpose: withhold properties, stay silent, answer late, or be
// driven packet by packet. It listens on UDP port 2047 (every local address), answers property requests from
// an InstrumentModel with configuration packets sent to port 2046 of the requester, and logs
// every request. Only for use inside a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/InstrumentModel.h"

class FakeInstrument {
 public:
  using Bytes = std::vector<uint8_t>;
  using Request = std::tuple<unsigned, unsigned, unsigned>;  // processor, module, property id

  explicit FakeInstrument(kivo::sim::InstrumentModel::Options options = {}) : model_(options) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(2047);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    // Until a request names the link, unsolicited packets go to the loopback's port 2046.
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(2046);
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeInstrument() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  FakeInstrument(const FakeInstrument&) = delete;
  FakeInstrument& operator=(const FakeInstrument&) = delete;

  bool Bound() const { return bound_; }
  const kivo::sim::InstrumentModel& Model() const { return model_; }

  // Properties never reported, whatever is asked.
  void Withhold(unsigned module, unsigned id) {
    const std::lock_guard<std::mutex> hold(lock_);
    withheld_.insert({module, id});
  }
  // A property left out of the next answer that would carry it (a lost datagram).
  void WithholdOnce(unsigned module, unsigned id) {
    const std::lock_guard<std::mutex> hold(lock_);
    withheldOnce_.insert({module, id});
  }
  // While silent, requests are logged but not answered.
  void SetSilent(bool silent) { silent_ = silent; }
  // Each request is answered this long after it arrived (an instrument slow to answer).
  void SetAnswerDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

  std::vector<Request> Requests() {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  size_t CountRequests(const Request& r) {
    const std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Request& x : requests_) n += x == r ? 1 : 0;
    return n;
  }

  // Sends packets to the link (port 2046 of the last requester, else the loopback), at most
  // 1440 bytes per datagram, cut on packet boundaries.
  void Send(const std::vector<Bytes>& packets) {
    Bytes datagram;
    for (const Bytes& p : packets) {
      if (datagram.size() + p.size() > 1440) Flush(datagram);
      datagram.insert(datagram.end(), p.begin(), p.end());
    }
    Flush(datagram);
  }

  // A continuous sample packet of `channels` int16 values.
  static Bytes ContinuousPacket(uint8_t module, uint8_t stream, uint32_t time, unsigned channels) {
    const size_t payload = (2 * channels + 3) / 4 * 4;
    Bytes p(12 + payload, 0);
    p[0] = static_cast<uint8_t>(p.size() / 4);
    p[1] = 1;
    p[2] = module;
    p[3] = stream;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(time >> (8 * i));
    p[8] = 1;
    return p;
  }

 private:
  void Flush(Bytes& datagram) {
    if (datagram.empty()) return;
    sockaddr_in to;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      to = peer_;
    }
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    datagram.clear();
    // A slow pace keeps a burst of answers within the link's socket buffer.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }

  void Serve() {
    uint8_t buffer[65536];
    while (!stop_) {
      AnswerDue();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        peer_.sin_addr = from.sin_addr;
      }
      for (size_t off = 0; off + 12 <= static_cast<size_t>(n) && buffer[off] >= 3;) {
        const size_t bytes = buffer[off] * 4u;
        if (off + bytes > static_cast<size_t>(n)) break;
        if (buffer[off + 3] == 0) delayed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_.load()),
                                                      Bytes(buffer + off, buffer + off + 12)});
        off += bytes;
      }
    }
  }

  // Answers the requests whose time has come, in arrival order.
  void AnswerDue() {
    while (!delayed_.empty() && delayed_.front().first <= std::chrono::steady_clock::now()) {
      const Bytes request = std::move(delayed_.front().second);
      delayed_.pop_front();
      Answer(request.data());
    }
  }

  void Answer(const uint8_t* request) {
    const unsigned processor = request[8];
    const unsigned module = request[9];
    const unsigned id = request[10] | (request[11] << 8);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      requests_.emplace_back(processor, module, id);
    }
    if (silent_ || (processor != 1 && processor != 255) || request[0] != 3) return;
    std::vector<Bytes> answers;
    for (const uint8_t m : model_.ModuleIds()) {
      if (module != 255 && module != m) continue;
      const size_t count = model_.PropertyCount(m);
      for (size_t p = 0; p < count; ++p) {
        if (id != 0xFFFF && id != p) continue;
        if (IsWithheld(m, static_cast<unsigned>(p))) continue;
        answers.push_back(model_.ConfigPacket(m, static_cast<unsigned>(p), ++time_));
      }
    }
    Send(answers);
  }

  bool IsWithheld(unsigned module, unsigned id) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (withheldOnce_.erase({module, id}) != 0) return true;
    return withheld_.count({module, id}) != 0;
  }

  kivo::sim::InstrumentModel model_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<long long> delayMs_{0};
  std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> delayed_;  // Serve's thread only
  std::mutex lock_;
  sockaddr_in peer_{};
  std::set<std::pair<unsigned, unsigned>> withheld_;
  std::set<std::pair<unsigned, unsigned>> withheldOnce_;
  std::vector<Request> requests_;
  uint32_t time_ = 1000;
  std::thread thread_;
};
