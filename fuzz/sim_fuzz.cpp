// The simulated instrument's intake under arbitrary input, in-process: configuration
// packets (requests, writes, operator descriptors) of any size and content go to the
// instrument's request-and-write handling and to an operator's descriptor writes, mixed
// with the passing of time, data generation and the fault commands. Every packet the
// instrument then sends must be a whole, well-framed packet; nothing may read or write out
// of bounds, hang or grow without bound.
//
// Input: byte 0 chooses the instrument (front ends, stimulation, wireless, operators,
// whether writes are answered); then records of one action byte followed by a packet whose
// first byte (its size in words) gives its length, cut short at the end of the input.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "sim/Instrument.h"
#include "sim/PacketSink.h"

namespace {

using kivo::sim::Instrument;

// Counts the data packets and checks their framing without keeping them.
class CheckingSink : public kivo::sim::PacketSink {
 public:
  uint8_t* Reserve(size_t len) override {
    if (len < kivo::kHeaderBytes || len > kivo::kMaxPacketBytes) std::abort();
    len_ = len;
    return buf_;
  }
  void Commit() override {
    if (buf_[0] * size_t{4} != len_ || buf_[1] != kivo::kInstrumentProcessor) std::abort();
  }
  void Config(const uint8_t*, size_t) override {}

 private:
  uint8_t buf_[kivo::kMaxPacketBytes] = {};
  size_t len_ = 0;
};

// Every configuration packet the instrument sends is whole: size x 4 bytes, a header and at
// most 255 words; the malformed-packet fault is the one deliberate exception.
void DrainAndCheck(Instrument& inst, bool malformedAllowed) {
  std::vector<uint8_t> p;
  while (inst.PopOutbox(p)) {
    if (malformedAllowed) continue;
    if (p.size() < kivo::kHeaderBytes || p.size() > kivo::kMaxPacketBytes || p.size() % 4 != 0 ||
        p[0] * size_t{4} != p.size() || p[3] != 0)
      std::abort();
  }
}

Instrument::Options Choose(uint8_t b) {
  Instrument::Options o;
  o.model.frontEnds = b & 1;  // one wired front end (and its processing module) or none
  o.model.stimFrontEnds = (b >> 1) & 1;
  o.model.wireless = (b & 0x04) == 0;
  o.model.wirelessSlot = (b >> 3) & 3;
  o.writeDelay = std::chrono::milliseconds((b >> 5) & 1);
  o.impedanceDelay = std::chrono::milliseconds(2);
  o.transceiverDelay = std::chrono::milliseconds(1);
  o.operatorDelay = std::chrono::milliseconds(1);
  if (b & 0x40) o.operators = {130, 131};
  o.data.spikePeriod = 40;
  o.data.digitalPeriod = 25;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Instrument inst(Choose(data[0]));
  inst.SetAnswerWrites((data[0] & 0x80) == 0);
  auto wall = Instrument::Clock::time_point{} + std::chrono::hours(1);
  uint64_t ticks = 1;
  inst.SetTime(ticks, wall);
  CheckingSink sink;

  size_t off = 1;
  int actions = 0;
  while (off < size && actions++ < 256) {
    const uint8_t action = data[off++];
    const uint8_t* p = data + off;
    const size_t left = size - off;
    size_t n = left == 0 ? 0 : std::max<size_t>(p[0] * size_t{4}, 1);
    if (n > left) n = left;
    off += n;
    bool malformed = false;
    switch (action & 7) {
      default:  // a configuration packet on the instrument's port (most records)
        inst.HandleConfig(p, n);
        break;
      case 5: {  // an operator's descriptor write arriving on its own connection
        if (kivo::sim::OperatorModel* op = inst.Operator(130)) {
          const size_t skip = n < kivo::kHeaderBytes ? n : kivo::kHeaderBytes;
          op->ApplyWrite(p + skip, n - skip);
          (void)op->TrialDescriptorPacket(1);
          op->Advance();
        }
        break;
      }
      case 6: {  // time passes: delayed answers come due and data is generated
        const unsigned ms = (action >> 3) & 3;
        const unsigned more = (action >> 5) * 16u + 1;
        wall += std::chrono::milliseconds(ms);
        inst.Generator().Generate(ticks, ticks + more, sink);
        ticks += more;
        inst.SetTime(ticks, wall);
        inst.RunDue();
        break;
      }
      case 7: {  // a fault, with its numbers from the packet bytes
        const uint8_t a = n > 1 ? p[1] : 0, b = n > 2 ? p[2] : 0, c = n > 3 ? p[3] : 0;
        switch ((action >> 3) & 7) {
          case 0: inst.Generator().Drop(a, b, c); break;
          case 1: inst.Generator().Repeat(a, b, c); break;
          case 2: inst.ChangeStreamPeriod(a, b, c); break;
          case 3: inst.AddModule(); break;
          case 4:
            inst.SendMalformed(static_cast<kivo::sim::Malformed>(a % 6));
            malformed = true;
            break;
          case 5:
            inst.QueueError(a, b, c, a, b, std::string(reinterpret_cast<const char*>(p), n));
            break;
          case 6: inst.SetAnswerWrites((a & 1) != 0); break;
          default: inst.Generator().ScheduleStimSegment(a, b, ticks + c); break;
        }
        break;
      }
    }
    DrainAndCheck(inst, malformed);
  }
  // Whatever was written, every property of every module is still reported whole.
  uint8_t everything[kivo::kHeaderBytes] = {};
  kivo::WritePacket(everything, sizeof everything, 0, 0, 0, 0, kivo::kInstrumentProcessor, kivo::kAllModules,
                    kivo::kAllProperties, kivo::ByteView());
  inst.ClearOutbox();
  inst.HandleConfig(everything, sizeof everything);
  if (inst.OutboxSize() != inst.Model().TotalPropertyCount()) std::abort();
  DrainAndCheck(inst, false);
  return 0;
}
