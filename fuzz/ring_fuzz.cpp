// The packet ring and its sender under arbitrary schedules, with a scripted socket (no
// system call): producers reserve, fill, withdraw and publish packets of arbitrary sizes in a
// small ring (so wraps and overruns are common) while a sender drains it with arbitrary
// socket results (partial stream sends, would-block, errors, a closed peer). What leaves
// must be whole packets, in production order, never a withdrawn or overwritten one, each
// datagram within maxWrite.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/CircularKivoBuffer.h"
#include "network/IOClient.h"
#include "protocol/KivoPacket.h"

namespace {

// Consumes the fuzz input a byte at a time; zeros once it is used up.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() {
    const uint8_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
};

// A client whose socket is a script: sends are answered by the next scripted result.
class ScriptedClient : public Network::IOClient {
 public:
  ScriptedClient(Network::CircularKivoBuffer* ring, uint64_t maxWrite, uint64_t capacity, bool udp)
      : IOClient(ring, maxWrite, capacity) {
    fd = 1000;  // looks open; never passed to the system
    streamKind = udp ? 1 : 0;
  }
  ~ScriptedClient() override { fd = -1; }

  int64_t SendTo(const void* data, size_t length, int) override {
    if (fd < 0) return Fail(EBADF);
    int64_t result = static_cast<int64_t>(length);
    switch (sendScript % 8) {
      case 0: result = 0; break;                                           // datagram: nothing now; stream: peer closed
      case 1: return Fail(EAGAIN);                                         // would block
      case 2: return Fail(ECONNRESET);                                     // a real error
      case 3: result = static_cast<int64_t>(length / 2 ? length / 2 : 1);  // partial (streams only)
        if (IsUDP()) result = static_cast<int64_t>(length);
        break;
      default: break;  // everything accepted
    }
    sendScript /= 8;
    if (result > 0) {
      if (IsUDP()) {
        if (static_cast<uint64_t>(length) > maxWrite && length > kivo::kMaxPacketBytes) std::abort();
        CheckWholePackets(static_cast<const uint8_t*>(data), static_cast<size_t>(result));
      } else {
        const auto* p = static_cast<const uint8_t*>(data);
        stream.insert(stream.end(), p, p + result);
      }
    }
    return result;
  }
  bool IsUDP() override { return streamKind == 1; }
  void Close() override { fd = -1; }

  // A datagram is whole packets on its own.
  void CheckWholePackets(const uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n) {
      const size_t bytes = size_t{p[at]} * 4;
      if (bytes < kivo::kHeaderBytes || at + bytes > n) std::abort();
      Sent(p + at, bytes);
      at += bytes;
    }
  }
  // A packet that left: produced, whole, and after the one before it.
  void Sent(const uint8_t* p, size_t bytes) {
    const uint32_t sequence = kivo::LoadLE32(p + 4);
    if (sequence == 0 || (lastSequence != 0 && sequence <= lastSequence)) std::abort();
    for (size_t k = kivo::kHeaderBytes; k < bytes; ++k) {
      if (p[k] != static_cast<uint8_t>(sequence)) std::abort();  // a withdrawn or half-built packet
    }
    lastSequence = sequence;
  }
  // The stream's bytes so far, cut at whole packets; a partial packet stays for later.
  void CheckStream() {
    size_t at = 0;
    while (at + 1 <= stream.size()) {
      const size_t bytes = size_t{stream[at]} * 4;
      if (bytes < kivo::kHeaderBytes) std::abort();
      if (at + bytes > stream.size()) break;
      Sent(stream.data() + at, bytes);
      at += bytes;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  }

  uint64_t sendScript = ~uint64_t{0};
  std::vector<uint8_t> stream;
  uint32_t lastSequence = 0;

 private:
  static int64_t Fail(int error) {
    errno = error;
    return -1;
  }
};

void Outgoing(Input& in) {
  const uint8_t mode = in.Byte();
  const bool udp = (mode & 1) != 0;
  const uint64_t maxWrite = udp ? 1440 : 1024 + 1024 * ((mode >> 1) & 7);
  Network::CircularKivoBuffer ring(4096, "fuzz");  // small, so wraps and overruns are common
  ScriptedClient client(&ring, maxWrite, 1024, udp);
  uint32_t sequence = 0;
  while (in.More()) {
    const uint8_t op = in.Byte();
    if (op < 0xC0) {
      // One operation of 1-4 packets, then publish or withdraw.
      const int packets = 1 + (op & 3);
      bool reserved = true;
      std::vector<uint32_t> ours;
      Network::CircularKivoBuffer::Operation operation(ring);
      for (int i = 0; i < packets; ++i) {
        const unsigned words = in.Byte();
        const size_t bytes = kivo::kHeaderBytes + (words * 4u + in.Byte() % 4) % 1009;  // up to 1020 once rounded
        uint8_t* room = operation.Reserve(bytes);
        if (room == nullptr) {
          reserved = false;
          break;
        }
        const size_t rounded = (bytes + 3) / 4 * 4;
        ++sequence;
        std::memset(room, static_cast<uint8_t>(sequence), rounded);
        room[0] = static_cast<uint8_t>(rounded / 4);
        kivo::StoreLE32(room + 4, sequence);
      }
      if (reserved && (op & 0x80) == 0) {
        operation.Publish();
      } else {
        operation.Withdraw();
      }
    } else {
      const uint64_t high = in.Word();
      client.sendScript = (high << 16) | in.Word();
      if (op & 1) client.sendScript = ~uint64_t{0};
      client.Send();
      if (!udp) client.CheckStream();
    }
  }
  client.sendScript = ~uint64_t{0};
  for (int i = 0; i < 8 && client.fd >= 0; ++i) client.Send();
  if (!udp) client.CheckStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Outgoing(in);
  return 0;
}
