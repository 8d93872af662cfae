// The network faults of one property's writes and echoes, on the instrument without sockets
// and on a clock of the test's own: lost writes (the next N, or for a while), echoes that
// leave late or twice with the stamp of when they were made, and the bound on held echoes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "RequestPacket.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPayloads.h"
#include "sim/Instrument.h"

using namespace kivo;
using namespace kivo::sim;
using Ms = std::chrono::milliseconds;

namespace {

constexpr uint32_t kStartTick = 1000;
uint32_t TickAt(int ms) { return kStartTick + 30 * static_cast<uint32_t>(ms); }

Bytes Write(uint8_t module, uint16_t id, bool value) {
  return ConfigPacketBytes(0, module, id, 1, KivoBool::Build(value), 0, 1);
}

// An echo as the test saw it leave: the millisecond it left, its stamp and value, its bytes.
struct Echo {
  int at;
  uint32_t stamp;
  int value;
  Bytes bytes;
  bool operator==(const Echo& o) const { return at == o.at && stamp == o.stamp && value == o.value; }
};

std::ostream& operator<<(std::ostream& out, const Echo& e) {
  return out << "{at " << e.at << " ms, stamp " << e.stamp << ", value " << e.value << "}";
}

// The instrument run millisecond by millisecond as the simulator's thread runs it: the clock,
// what arrived, what is due, what leaves.
class MillisecondRun {
 public:
  explicit MillisecondRun(Instrument& inst) : inst_(inst), t0_(Instrument::Clock::now()) {}

  Instrument::Clock::time_point At(int ms) const { return t0_ + Ms(ms); }
  void Step(int ms, const std::vector<Bytes>& arriving) {
    inst_.SetTime(TickAt(ms), At(ms));
    for (const Bytes& p : arriving) inst_.HandleConfig(p.data(), p.size());
    inst_.RunDue();
    Bytes p;
    while (inst_.PopOutbox(p)) left_.push_back({ms, std::move(p)});
  }
  // The reports of one property that left, in order.
  std::vector<Echo> EchoesOf(uint8_t module, uint16_t id) const {
    std::vector<Echo> out;
    for (const auto& [ms, bytes] : left_) {
      const KivoPacket p(bytes.data(), bytes.size());
      if (p.module() == module && p.propertyId() == id)
        out.push_back({ms, p.time(), p.Payload().U8(4).value_or(9), bytes});
    }
    return out;
  }

 private:
  Instrument& inst_;
  Instrument::Clock::time_point t0_;
  std::vector<std::pair<int, Bytes>> left_;
};

// An instrument, its run, and the stimulation enables: the global one and front end 1's.
struct Bench {
  Bench() : inst(Instrument::Options{}), run(inst) {
    enable = static_cast<uint16_t>(inst.Model().GlobalStimEnable());
    frontEndEnable = static_cast<uint16_t>(inst.Model().NamedProperty(1, kStimEnableName));
  }
  bool Stored(uint8_t module, uint16_t id) const {
    const Bytes& b = *inst.Model().Property(module, id);
    return KivoBool(ByteView(b.data(), b.size())).IsTrue().value();
  }

  Instrument inst;
  MillisecondRun run;
  uint16_t enable = 0, frontEndEnable = 0;
};

struct SimWriteFaults : ::testing::Test, Bench {};

}  // namespace

// Writes of the global stimulation enable at given milliseconds under one fault (set at a
// given millisecond): which echoes leave when, with which stamp and value; what the instrument
// holds at the end; and what it counted. Repeated copies are the same bytes as the first.
TEST_F(SimWriteFaults, WritesAndEchoesOfOneProperty) {
  using Fault = std::function<void(Bench&, MillisecondRun&)>;
  struct Case {
    const char* name;
    int faultAt;
    Fault fault;
    std::vector<std::pair<int, bool>> writes;  // (ms, value)
    std::vector<Echo> echoes;
    bool stored;
    uint64_t dropped, droppedOffs;
  };
  const Case cases[] = {
      {"no fault", 0, [](Bench&, MillisecondRun&) {}, {{0, true}}, {{0, TickAt(0), 1, {}}}, true, 0, 0},
      {"the next write is lost", 0, [](Bench& f, MillisecondRun&) { f.inst.DropWrites(0, f.enable, 1); },
       {{0, true}, {10, true}}, {{10, TickAt(10), 1, {}}}, true, 1, 0},
      {"a lost switch-off leaves stimulation on", 5,
       [](Bench& f, MillisecondRun&) { f.inst.DropWrites(0, f.enable, 1); },
       {{0, true}, {10, false}}, {{0, TickAt(0), 1, {}}}, true, 1, 1},
      {"every write for 15 ms is lost", 0,
       [](Bench& f, MillisecondRun& r) { f.inst.DropWritesUntil(0, f.enable, r.At(15)); },
       {{0, true}, {14, false}, {15, true}}, {{15, TickAt(15), 1, {}}}, true, 2, 1},
      {"each echo once more 5 ms later", 0, [](Bench& f, MillisecondRun&) { f.inst.RepeatEchoes(0, f.enable, Ms(5)); },
       {{0, true}}, {{0, TickAt(0), 1, {}}, {5, TickAt(0), 1, {}}}, true, 0, 0},
      {"each echo 7 ms late", 0, [](Bench& f, MillisecondRun&) { f.inst.DelayEchoes(0, f.enable, Ms(7)); },
       {{0, true}}, {{7, TickAt(0), 1, {}}}, true, 0, 0},
      {"late, then once more", 0,
       [](Bench& f, MillisecondRun&) {
         f.inst.DelayEchoes(0, f.enable, Ms(7));
         f.inst.RepeatEchoes(0, f.enable, Ms(5));
       },
       {{0, true}}, {{7, TickAt(0), 1, {}}, {12, TickAt(0), 1, {}}}, true, 0, 0},
      {"an old echo arrives after a newer write", 0,
       [](Bench& f, MillisecondRun&) { f.inst.DelayEchoes(0, f.enable, Ms(7)); },
       {{0, true}, {3, false}}, {{7, TickAt(0), 1, {}}, {10, TickAt(3), 0, {}}}, false, 0, 0},
      {"0 turns the repeat off", 0,
       [](Bench& f, MillisecondRun&) {
         f.inst.RepeatEchoes(0, f.enable, Ms(5));
         f.inst.RepeatEchoes(0, f.enable, Ms(0));
       },
       {{0, true}}, {{0, TickAt(0), 1, {}}}, true, 0, 0},
      {"faults of the front end's own enable leave the global one alone", 0,
       [](Bench& f, MillisecondRun&) {
         f.inst.DropWrites(1, f.frontEndEnable, 5);
         f.inst.DelayEchoes(1, f.frontEndEnable, Ms(7));
       },
       {{0, true}}, {{0, TickAt(0), 1, {}}}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench f;  // a fresh instrument per case
    MillisecondRun& r = f.run;
    uint64_t offs = 0;
    for (int ms = 0; ms <= 30; ++ms) {
      if (ms == c.faultAt) c.fault(f, r);
      std::vector<Bytes> arriving;
      for (const auto& [at, value] : c.writes)
        if (at == ms) {
          arriving.push_back(Write(0, f.enable, value));
          offs += value ? 0 : 1;
        }
      r.Step(ms, arriving);
    }
    const std::vector<Echo> echoes = r.EchoesOf(0, f.enable);
    EXPECT_EQ(echoes, c.echoes);
    for (size_t k = 1; k < echoes.size(); ++k)
      if (echoes[k].stamp == echoes[k - 1].stamp) EXPECT_EQ(echoes[k].bytes, echoes[k - 1].bytes) << "copy " << k;
    EXPECT_EQ(f.Stored(0, f.enable), c.stored);
    const WriteCounts& n = f.inst.CountedWrites();
    EXPECT_EQ(n.stimEnable.received, c.writes.size());
    EXPECT_EQ(n.stimEnable.dropped, c.dropped);
    EXPECT_EQ(n.stimOff.received, offs);
    EXPECT_EQ(n.stimOff.dropped, c.droppedOffs);
    EXPECT_EQ(n.all.dropped, c.dropped);
    size_t markedDropped = 0;
    for (const PropertyWrite& w : f.inst.Writes()) markedDropped += w.dropped ? 1 : 0;
    EXPECT_EQ(markedDropped, c.dropped);
  }
}

// Faults name properties the instrument has; an unknown one is refused.
TEST_F(SimWriteFaults, UnknownPropertiesAreRefused) {
  const auto count = static_cast<uint16_t>(inst.Model().PropertyCount(0));
  EXPECT_FALSE(inst.DropWrites(0, count, 1));
  EXPECT_FALSE(inst.DropWritesUntil(0, count, run.At(10)));
  EXPECT_FALSE(inst.DelayEchoes(200, 0, Ms(5)));
  EXPECT_FALSE(inst.RepeatEchoes(200, 0, Ms(5)));
  EXPECT_TRUE(inst.RepeatEchoes(0, enable, Ms(5)));
}

// However many echoes a fault holds back, at most WriteFaults::kMaxHeld wait; the rest are
// lost and counted. Going silent lets go of what waits.
TEST_F(SimWriteFaults, HeldEchoesAreBounded) {
  constexpr size_t kWrites = WriteFaults::kMaxHeld + 500;
  ASSERT_TRUE(inst.RepeatEchoes(0, enable, std::chrono::minutes(1)));
  run.Step(0, {});
  for (size_t k = 0; k < kWrites; ++k) {
    const Bytes w = Write(0, enable, k % 2 == 0);
    inst.HandleConfig(w.data(), w.size());
  }
  EXPECT_EQ(inst.OutboxDropped(), kWrites - WriteFaults::kMaxHeld);
  run.Step(1, {});
  EXPECT_EQ(run.EchoesOf(0, enable).size(), kWrites);  // the first copies, at once
  run.Step(60001, {});
  EXPECT_EQ(run.EchoesOf(0, enable).size(), kWrites + WriteFaults::kMaxHeld);

  const Bytes w = Write(0, enable, true);
  inst.HandleConfig(w.data(), w.size());
  inst.ClearOutbox();
  run.Step(2 * 60001, {});
  EXPECT_EQ(run.EchoesOf(0, enable).size(), kWrites + WriteFaults::kMaxHeld);
}
