// The whole receive path of the UDP link under arbitrary datagrams, without an IP socket: the
// datagrams go through a local datagram socket pair into a receive client set up as the
// link sets up its own (4320-byte input, the link's socket options), the link's receive
// phase cuts them into packets and hands them in batches to a cache primed with a coherent
// configuration, and a round of queries follows.
//
// Input: records of a 2-byte little-endian header and the datagram's bytes. Header bits
// 0-13: datagram length (0..16383; longer than the rest of the input repeats what is there,
// so datagrams far over the input size are cheap; with nothing left it is empty); bit 14: answer the queries before it;
// bit 15: run one turn of the link's loop before it (otherwise datagrams queue up in the
// socket, as they do while the link's thread is busy).
//
// Checks beyond the sanitizers: the packets handed over are exactly those a plain model of
// the framing predicts (a datagram larger than the free input dropped whole, a size below
// the header dropping what is held), no whole packet is left behind after a turn, and the
// socket always drains.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "FuzzCache.h"
#include "cache/KivoCache.h"
#include "network/IOClient.h"
#include "network/ReceivePhase.h"
#include "network/SocketUtil.h"
#include "network/UDPNetwork.h"
#include "protocol/Framing.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoPacket.h"
#include "sim/InstrumentModel.h"

namespace {

using Network::UDPNetwork;

constexpr size_t kFuzzRingBudget = size_t{64} << 20;
constexpr size_t kLengthMask = 0x3FFF;
constexpr uint16_t kQueryBit = 0x4000;
constexpr uint16_t kTurnBit = 0x8000;
constexpr int kSendRetries = 64;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "intake_fuzz: %s\n", what);
  std::abort();
}

// What the link must hand over: the bytes of the accepted datagrams joined, cut by the
// framing rule, with the link's drops applied. Between datagrams the link holds less than one
// packet, so the free input a datagram meets depends only on what came before it.
class FramingModel {
 public:
  void Datagram(const uint8_t* data, size_t len) {
    if (len > UDPNetwork::kInputBytes - held_.size()) return;  // dropped whole
    held_.insert(held_.end(), data, data + len);
    size_t at = 0;
    while (at < held_.size()) {
      const kivo::Frame f = kivo::FrontFrame(held_.data() + at, held_.size() - at);
      if (f.kind == kivo::Frame::Kind::OutOfStep) {
        at = held_.size();  // everything held is dropped
        break;
      }
      if (f.kind != kivo::Frame::Kind::Packet) break;
      expected_.emplace_back(held_.begin() + static_cast<std::ptrdiff_t>(at),
                             held_.begin() + static_cast<std::ptrdiff_t>(at + f.length));
      at += f.length;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The next expected packet is this one; it is then consumed.
  void Check(const kivo::KivoPacket& p) {
    if (expected_.empty()) Fail("a packet was delivered that the framing does not give");
    const std::vector<uint8_t>& e = expected_.front();
    if (p.ByteLength() != e.size() || std::memcmp(p.Bytes().data(), e.data(), e.size()) != 0) {
      Fail("a delivered packet differs from the framing's");
    }
    expected_.pop_front();
  }
  size_t Outstanding() const { return expected_.size(); }

 private:
  std::vector<uint8_t> held_;
  std::deque<std::vector<uint8_t>> expected_;
};

// Checks each batch against the model, then files it in the cache as the link's receiver.
class CheckingReceiver : public kivo::KivoPacketReceiver {
 public:
  CheckingReceiver(KivoCache& cache, FramingModel& model) : cache_(cache), model_(model) {}
  void ProcKivoPacket(const kivo::KivoPacket* packet) override { ProcKivoPackets(packet, 1); }
  void ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) override {
    if (count == 0) Fail("an empty batch was delivered");
    for (size_t i = 0; i < count; ++i) model_.Check(packets[i]);
    cache_.ProcKivoPackets(packets, count);
  }

 private:
  KivoCache& cache_;
  FramingModel& model_;
};

// The socket pair: the receive end belongs to the client, the send end to this.
class Intake {
 public:
  Intake(KivoCache& cache, FramingModel& model)
      : client_(nullptr, UDPNetwork::kDatagramLimit, UDPNetwork::kInputBytes), receiver_(cache, model) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) Fail("no socket pair");
    sender_ = fds[1];
    // The link's receive socket options (broadcast included); a failure closes fds[0].
    if (!UDPNetwork::SetAllOptions(fds[0], true)) Fail("the link's socket options failed");
    Network::SetOptReportDrops(fds[0]);
    Network::SetSocketData(client_, fds[0], UDPNetwork::kRecvPort, uint32_t{0});
  }
  ~Intake() { ::close(sender_); }

  // One turn of the link's loop (its receive phase); afterwards no whole packet is held.
  void Turn() {
    Network::DrainReceived(client_, &receiver_, batch_);
    const kivo::Frame f = kivo::FrontFrame(client_.Input(), client_.Used());
    if (f.kind == kivo::Frame::Kind::Packet) Fail("a whole packet was left in the input after a turn");
    if (client_.Used() >= kivo::kMaxPacketBytes) Fail("more than a packet held after a turn");
  }

  // False when the socket would not take it even after the link drained it.
  bool Send(const uint8_t* data, size_t len) {
    for (int i = 0; i < kSendRetries; ++i) {
      if (::send(sender_, data, len, MSG_DONTWAIT) == static_cast<ssize_t>(len)) {
        ++sent_;
        return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return false;
      Turn();
    }
    return false;
  }

  // Turns until the socket is empty and no datagram already read waits in the client, as the
  // link's loop turns again at once while one waits; every such turn must take at least one.
  void Drain() {
    for (size_t turns = 0; client_.HasQueuedDatagrams() || Network::PollReadable(client_.fd); ++turns) {
      if (turns > sent_ + 1) Fail("the socket does not drain");
      Turn();
    }
  }

 private:
  Network::IOClient client_;
  CheckingReceiver receiver_;
  Network::ReceiveBatch batch_;
  int sender_ = -1;
  size_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KivoCache cache(kFuzzRingBudget);
  fuzz::Prime(cache);
  FramingModel model;
  Intake intake(cache, model);
  std::vector<uint8_t> datagram;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint16_t header = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    pos += 2;
    const size_t len = header & kLengthMask;
    const size_t take = std::min(len, size - pos);
    datagram.assign(data + pos, data + pos + take);
    pos += take;
    // Longer than what is left: the bytes there, repeated.
    for (size_t i = take; take > 0 && i < len; ++i) {
      const uint8_t repeated = datagram[i - take];
      datagram.push_back(repeated);
    }
    if (header & kQueryBit) fuzz::Queries(cache);
    if (header & kTurnBit) intake.Turn();
    if (intake.Send(datagram.data(), datagram.size())) model.Datagram(datagram.data(), datagram.size());
  }
  intake.Drain();
  if (model.Outstanding() != 0) Fail("packets the framing gives were not delivered");
  fuzz::Queries(cache);
  return 0;
}
