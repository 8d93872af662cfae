#pragma once
// Plain non-blocking TCP pieces of the simulator: a listening socket and one accepted
// connection with its receive buffer (cut into packets by the framing rule) and a bounded
// send queue of whole packets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivo::sim {

// Opens a non-blocking listening TCP socket on address:port ("" = every address); -1 on
// failure with the reason in `error`.
int ListenTcp(const std::string& address, uint16_t port, std::string* error);
// Accepts one pending connection (non-blocking), or -1.
int AcceptTcp(int listenFd);

class StreamPeer {
 public:
  static constexpr size_t kMaxQueued = 32u << 20;  // a slower reader loses packets past this

  explicit StreamPeer(int fd);
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  int Fd() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  // Reads what is available and hands every whole packet to `onPacket`. A size byte below
  // 3 discards what is buffered. Closes on end of stream or error.
  void Receive(const std::function<void(const uint8_t*, size_t)>& onPacket);
  // Queues one whole packet (dropped and counted when the queue is full).
  void Queue(const uint8_t* packet, size_t len);
  // Writes as much of the queue as the socket takes.
  void Flush();
  bool HasOutput() const { return out_.size() > sent_; }
  // Sends what is queued, then the first bytes of a packet that never ends, and resets the
  // connection (a packet server that dies mid-packet).
  void ResetMidPacket();
  uint64_t Dropped() const { return dropped_; }

 private:
  void Close();
  int fd_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace kivo::sim
