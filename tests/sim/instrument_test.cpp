// The simulated instrument without sockets: answers, writes and their effects, the data
// packets and their formula, sequence faults.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "RequestPacket.h"
#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPayloads.h"
#include "sim/DataFormula.h"
#include "sim/Instrument.h"

using namespace kivo;
using namespace kivo::sim;

namespace {

Bytes Write(uint8_t module, uint16_t id, const Bytes& payload, uint32_t time = 1) {
  Bytes p = ConfigPacketBytes(0, module, id, time, payload, 0, 1);
  return p;
}

std::vector<Bytes> Drain(Instrument& inst) {
  std::vector<Bytes> out;
  Bytes p;
  while (inst.PopOutbox(p)) out.push_back(p);
  return out;
}

struct SimInstrument : ::testing::Test {
  Instrument::Options Opts() {
    Instrument::Options o;
    o.impedanceDelay = std::chrono::milliseconds(0);
    o.transceiverDelay = std::chrono::milliseconds(0);
    o.operatorDelay = std::chrono::milliseconds(0);
    return o;
  }
  void Send(Instrument& inst, const Bytes& p) { inst.HandleConfig(p.data(), p.size()); }
};

std::pair<int, int> K(int a, int b) { return {a, b}; }

}  // namespace

TEST_F(SimInstrument, RequestsAnsweredIncludingWildcards) {
  Instrument inst(Opts());
  const InstrumentModel& m = inst.Model();
  struct Case {
    uint8_t processor, module;
    uint16_t id;
    size_t expected;
  } cases[] = {
      {1, 255, 0xFFFF, m.TotalPropertyCount()},
      {255, 255, 0, m.ModuleCount() + 1},
      {1, 0, 5, 1},
      {255, 0, 0, 1},
      {1, 3, 0xFFFF, m.PropertyCount(3)},
      {1, 200, 0xFFFF, 0},  // unknown module
      {1, 3, 9999, 0},      // past the count
      {7, 3, 0, 0},         // another processor
  };
  for (const Case& c : cases) {
    Send(inst, RequestPacket(c.processor, c.module, c.id));
    const auto answers = Drain(inst);
    EXPECT_EQ(answers.size(), c.expected) << int(c.processor) << "/" << int(c.module) << "/" << c.id;
    std::set<std::pair<int, int>> distinct;
    for (const auto& a : answers) {
      KivoPacket p(a.data(), a.size());
      EXPECT_EQ(p.processor(), 1);
      EXPECT_EQ(p.stream(), 0);
      distinct.insert({p.module(), p.propertyId()});
    }
    EXPECT_EQ(distinct.size(), answers.size());
  }
}

// Requests arriving faster than the answers go out: a request whose answer still waits
// unsent joins it, so a flood of one request holds one answer; answers that cannot be joined
// (the configuration changed in between) fill the outbox only up to its bound, what does not
// fit is dropped and counted, and the instrument answers again once drained.
TEST_F(SimInstrument, RequestFloodKeepsTheOutboxBounded) {
  Instrument inst(Opts());
  const size_t perRequest = inst.Model().TotalPropertyCount();
  const Bytes everything = RequestPacket(1, 255, 0xFFFF);
  for (int k = 0; k < 1000; ++k) Send(inst, everything);
  EXPECT_EQ(inst.OutboxSize(), perRequest);
  EXPECT_EQ(inst.RequestsCoalesced(), 999u);

  const uint8_t fe = 1;
  const StreamInfo* raw = inst.Model().FindStream(fe, "raw");
  const Bytes request = RequestPacket(1, fe, 0xFFFF);
  size_t requests = 0;
  while (inst.OutboxDropped() == 0 && requests < 100000) {
    Send(inst, Write(fe, raw->firstEnable, KivoBool::Build(requests % 2 == 0)));
    Send(inst, request);
    ++requests;
  }
  EXPECT_GT(inst.OutboxDropped(), 0u);
  EXPECT_LE(inst.OutboxBytes(), Instrument::kMaxOutboxBytes);
  for (int k = 0; k < 50; ++k) Send(inst, everything);  // refused without being looked at
  EXPECT_LE(inst.OutboxBytes(), Instrument::kMaxOutboxBytes);
  EXPECT_LT(inst.OutboxSize(), 51 * perRequest + requests * (inst.Model().PropertyCount(fe) + 1));  // not all answered
  inst.ClearOutbox();
  EXPECT_EQ(inst.OutboxBytes(), 0u);
  Send(inst, everything);
  EXPECT_EQ(Drain(inst).size(), perRequest);
}

// Answers come from kept reports, yet each carries the configuration and the time of its
// request: a change after a request leaves the queued answer as it was, and a request after
// the change is answered anew with the changed value.
TEST_F(SimInstrument, QueuedAnswersKeepWhatWasRequested) {
  Instrument inst(Opts());
  const uint8_t fe = 1;
  const StreamInfo* raw = inst.Model().FindStream(fe, "raw");
  const auto enableIn = [&](const std::vector<Bytes>& answers, size_t from) -> std::pair<int, uint32_t> {
    for (size_t k = from; k < answers.size(); ++k) {
      const KivoPacket p(answers[k].data(), answers[k].size());
      if (p.module() == fe && p.propertyId() == raw->firstEnable) return {p.Payload().U8(4).value_or(9), p.time()};
    }
    return {-1, 0};
  };
  inst.SetTime(100, Instrument::Clock::now());
  Send(inst, RequestPacket(1, fe, 0xFFFF));
  Send(inst, RequestPacket(1, fe, raw->firstEnable));
  inst.SetTime(200, Instrument::Clock::now());
  Send(inst, Write(fe, raw->firstEnable, KivoBool::Build(false)));
  Send(inst, RequestPacket(1, fe, 0xFFFF));  // the configuration changed: not joined
  Send(inst, RequestPacket(1, fe, raw->firstEnable));
  const auto answers = Drain(inst);
  const size_t count = inst.Model().PropertyCount(fe);
  ASSERT_EQ(answers.size(), 2 * count + 3);
  EXPECT_EQ(enableIn(answers, 0), std::make_pair(1, 100u));          // the first answer for everything
  EXPECT_EQ(enableIn(answers, count), std::make_pair(1, 100u));      // the single one
  EXPECT_EQ(enableIn(answers, count + 1), std::make_pair(0, 200u));  // the echo of the write
  EXPECT_EQ(enableIn(answers, count + 2), std::make_pair(0, 200u));  // everything again
  EXPECT_EQ(enableIn(answers, 2 * count + 2), std::make_pair(0, 200u));
  // Every answer equals the packet built from the stored payload at that time.
  for (uint16_t id = 0; id < count; ++id) {
    Bytes expected = inst.Model().ConfigPacket(fe, id, 200);
    EXPECT_EQ(answers[count + 2 + id], expected) << id;
  }
}

// The same request for an unchanged configuration is answered once per pace: repeats right
// after its answer began wait their turn together and get one answer then; after a change
// the request is a new question, answered at once.
TEST_F(SimInstrument, RepeatedRequestsArePaced) {
  using namespace std::chrono_literals;
  Instrument inst(Opts());
  const uint8_t fe = 1;
  const size_t count = inst.Model().PropertyCount(fe);
  const uint16_t enable = inst.Model().FindStream(fe, "raw")->firstEnable;
  const Bytes request = RequestPacket(1, fe, 0xFFFF);
  const auto t0 = Instrument::Clock::now();
  inst.SetTime(10, t0);
  Send(inst, request);
  EXPECT_EQ(Drain(inst).size(), count);
  inst.SetTime(20, t0 + 10ms);
  for (int k = 0; k < 100; ++k) Send(inst, request);
  inst.RunDue();
  EXPECT_TRUE(Drain(inst).empty());
  inst.SetTime(30, t0 + Instrument::kRepeatPace + 2ms);
  inst.RunDue();
  const auto answers = Drain(inst);
  ASSERT_EQ(answers.size(), count);
  EXPECT_EQ(KivoPacket(answers[0].data(), answers[0].size()).time(), 30u);

  Send(inst, request);  // too soon again, then the configuration changes
  Send(inst, Write(fe, enable, KivoBool::Build(false)));
  Send(inst, request);
  EXPECT_EQ(Drain(inst).size(), count + 1);  // the echo and the answer, at once
  inst.SetTime(40, t0 + 2 * Instrument::kRepeatPace + 4ms);
  inst.RunDue();
  EXPECT_TRUE(Drain(inst).empty()) << "the waiting repeat was answered by the new question";
}

// A flood of writes (refused ones too: every write is recorded) keeps the records within
// their bound, the latest ones kept.
TEST_F(SimInstrument, WriteFloodKeepsTheRecordsBounded) {
  Instrument inst(Opts());
  const Bytes big(1000, 0);  // of no stored type: refused, recorded all the same
  for (uint32_t k = 0; k < 20000; ++k) {
    Bytes payload = big;
    StoreLE32(payload.data() + 8, k);
    Send(inst, Write(1, 1, payload));
  }
  size_t bytes = 0;
  for (const PropertyWrite& w : inst.Writes()) bytes += w.payload.size();
  EXPECT_LE(bytes, size_t{8} << 20);
  EXPECT_GT(bytes, size_t{4} << 20);
  ASSERT_FALSE(inst.Writes().empty());
  EXPECT_EQ(LoadLE32(inst.Writes().back().payload.data() + 8), 19999u);
  EXPECT_TRUE(Drain(inst).empty());
}

TEST_F(SimInstrument, WritesAreAppliedEchoedOrRecorded) {
  Instrument inst(Opts());
  const InstrumentModel& m = inst.Model();
  const uint8_t fe = 1;
  const StreamInfo* raw = m.FindStream(fe, "raw");
  // An enable Bool: stored, echoed with the new value, the stream stops.
  Send(inst, Write(fe, raw->firstEnable, KivoBool::Build(false)));
  auto out = Drain(inst);
  ASSERT_EQ(out.size(), 1u);
  KivoPacket echo(out[0].data(), out[0].size());
  EXPECT_EQ(echo.propertyId(), raw->firstEnable);
  EXPECT_EQ(echo.Payload().U8(4), 0);
  EXPECT_FALSE(inst.Model().StreamEnabled(fe, raw->number));

  // A write of the wrong type, and a write to a descriptor, are refused silently.
  Send(inst, Write(fe, raw->firstEnable, KivoInt::Build(1, 0, 1)));
  Send(inst, Write(fe, raw->descId, OutputStreamDescPayload(1, 2, 0, 1, 1.0f, "x", "x")));
  EXPECT_TRUE(Drain(inst).empty());

  // Digital output: recorded and echoed.
  Send(inst, Write(kDigitalModule, kDigitalOutputProperty, KivoInt::Build(0x1F011234, 0, 0)));
  EXPECT_EQ(inst.DigitalOutputs(), std::vector<uint32_t>{0x1F011234u});
  EXPECT_EQ(Drain(inst).size(), 1u);

  // Stimulation control words: recorded, not echoed, a stimulation waveform follows.
  const ModuleInfo* stimFe = m.Module(1);
  Bytes stim(16 + 8, 0);
  StoreLE16(&stim[4], 4);
  StoreLE16(&stim[6], 4);
  StoreLE32(&stim[16], 0x80000001u);
  StoreLE32(&stim[20], 0x00123456u);
  Send(inst, Write(1, static_cast<uint16_t>(stimFe->stimControlFirst + 3), stim, 0));
  ASSERT_EQ(inst.StimWrites().size(), 1u);
  EXPECT_EQ(inst.StimWrites()[0].words, (std::vector<uint32_t>{0x80000001u, 0x00123456u}));
  EXPECT_TRUE(Drain(inst).empty());
  CollectingSink sink;
  inst.Generator().Generate(0, kStimSegmentDelayTicks + 1, sink);
  const uint8_t stimStream = static_cast<uint8_t>(m.FindStream(1, "stim")->number + 3);
  int stimSegments = 0;
  for (const auto& d : sink.data)
    if (d[2] == 1 && d[3] == stimStream && d[8] == kStreamSegment) ++stimSegments;
  EXPECT_EQ(stimSegments, 1);

  // With writes unanswered nothing is applied or echoed.
  inst.SetAnswerWrites(false);
  Send(inst, Write(fe, raw->firstEnable, KivoBool::Build(true)));
  EXPECT_TRUE(Drain(inst).empty());
  EXPECT_FALSE(inst.Model().StreamEnabled(fe, raw->number));
}

TEST_F(SimInstrument, ImpedanceAndTransceiverExchanges) {
  Instrument inst(Opts());
  const InstrumentModel& m = inst.Model();
  const int control = m.NamedProperty(1, "Impedance Control");
  const int cycle = m.NamedProperty(1, "Impedance Cycle");
  const int meas = m.NamedProperty(1, "Impedance Measurements");
  // Control set-up for channels 4 and 9 (4n words), then a cycle.
  Bytes setup(16 + 16 * 2, 0);
  setup[0] = 1;
  setup[1] = KivoWordArray::kTypeId;
  StoreLE16(&setup[4], 8);
  StoreLE16(&setup[6], 8);
  StoreLE16(&setup[16], 4);
  StoreLE16(&setup[24], 9);
  Send(inst, Write(1, static_cast<uint16_t>(control), setup, 0));
  auto out = Drain(inst);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(KivoPacket(out[0].data(), out[0].size()).Payload().U16(6), 8);
  Send(inst, Write(1, static_cast<uint16_t>(cycle), KivoBool::Build(true)));
  inst.RunDue();
  out = Drain(inst);
  bool sawMeasurements = false;
  for (const auto& p : out) {
    KivoPacket k(p.data(), p.size());
    if (k.propertyId() != meas) continue;
    sawMeasurements = true;
    EXPECT_EQ(k.Payload().U16(6), 4);
    EXPECT_EQ(k.Payload().F32(20), ImpedanceOhms(1, 4));
    EXPECT_EQ(k.Payload().F32(28), ImpedanceOhms(1, 9));
  }
  EXPECT_TRUE(sawMeasurements);

  // Transceiver command: answered with the command and 32 data words.
  const uint8_t wl = InstrumentModel::kWirelessModule;
  const int cmd = m.NamedProperty(wl, "Transceiver Command");
  Bytes command = TransceiverCommandProperty::Build(0, nullptr, 0);
  StoreLE16(&command[4], 5);
  StoreLE16(&command[8], 0xAAAA);
  Send(inst, Write(wl, static_cast<uint16_t>(cmd), command, 0));
  inst.RunDue();
  out = Drain(inst);
  ASSERT_EQ(out.size(), 1u);
  KivoPacket ack(out[0].data(), out[0].size());
  EXPECT_EQ(ack.Payload().U16(4), 5);
  EXPECT_EQ(ack.Payload().U16(6), 32);
  EXPECT_EQ(ack.Payload().U16(8), 0xAAAA);
  // Implant status: 32 words.
  const int status = m.NamedProperty(wl, "Implant Status");
  Send(inst, Write(wl, static_cast<uint16_t>(status), KivoWordArray::Build(std::vector<uint16_t>{}), 0));
  inst.RunDue();
  out = Drain(inst);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(KivoPacket(out[0].data(), out[0].size()).Payload().U16(6), 32);
}

// The largest set-up a write can carry names 124 channels; the measurements of as many as
// one packet holds (123) are reported, in a whole packet.
TEST_F(SimInstrument, ImpedanceMeasurementsFitOnePacket) {
  Instrument inst(Opts());
  const InstrumentModel& m = inst.Model();
  const size_t channels = (kMaxPacketBytes - kHeaderBytes - KivoWordArray::kHeadBytes) / 8;
  std::vector<uint16_t> words(4 * channels);
  for (size_t i = 0; i < channels; ++i) words[4 * i] = static_cast<uint16_t>(i % 32);
  Send(inst, Write(1, static_cast<uint16_t>(m.NamedProperty(1, "Impedance Control")), KivoWordArray::Build(words), 0));
  Send(inst, Write(1, static_cast<uint16_t>(m.NamedProperty(1, "Impedance Cycle")), KivoBool::Build(true)));
  inst.RunDue();
  const int meas = m.NamedProperty(1, "Impedance Measurements");
  bool seen = false;
  for (const auto& p : Drain(inst)) {
    const KivoPacket k(p.data(), p.size());
    if (k.propertyId() != meas) continue;
    seen = true;
    const KivoFloatArray values(k.Payload());
    EXPECT_EQ(values.count(), 2 * (channels - 1));
    EXPECT_EQ(values.AvailableValues(), 2 * (channels - 1));
    EXPECT_EQ(values.value(2 * (channels - 2)), ImpedanceOhms(1, (channels - 2) % 32));
  }
  EXPECT_TRUE(seen);
}

TEST_F(SimInstrument, DataFollowsTheFormulaWithSequenceCounters) {
  Instrument::Options o = Opts();
  o.model.frontEnds = 2;
  o.data.spikePeriod = 300;
  o.data.digitalPeriod = 150;
  Instrument inst(o);
  const InstrumentModel& m = inst.Model();
  CollectingSink sink;
  inst.Generator().Drop(2, m.FindStream(2, "spk")->number, 2);
  inst.Generator().Generate(1, 3001, sink);

  std::map<std::pair<int, int>, std::vector<uint32_t>> times;
  std::map<std::pair<int, int>, std::vector<uint16_t>> seqs;
  for (const auto& d : sink.data) {
    ASSERT_EQ(d.size() % 4, 0u);
    KivoPacket p(d.data(), d.size());
    ASSERT_EQ(p.ByteLength(), d.size());
    times[K(p.module(), p.stream())].push_back(p.time());
    if (p.streamType() == kStreamContinuous) {
      const StreamInfo* s = m.Stream(p.module(), p.stream());
      ASSERT_NE(s, nullptr);
      for (unsigned c = 0; c < s->channels; ++c) {
        if (s->type == KIVO_STREAM_TYPE_FLOAT)
          ASSERT_EQ(p.Payload().F32(4 * c), FloatSampleValue(p.module(), p.stream(), c, p.time()));
        else
          ASSERT_EQ(p.Payload().I16(2 * c), SampleValue(p.module(), p.stream(), c, p.time()));
      }
    } else if (p.streamType() == kStreamSegment || p.streamType() == kStreamDigitalEvent) {
      seqs[K(p.module(), p.stream())].push_back(p.Bytes().U16(10).value());
    }
  }
  // Rates: raw every tick, lfp every 30, hi-res every 15; time packets every 30.
  EXPECT_EQ(times[K(1, m.FindStream(1, "raw")->number)].size(), 3000u);
  EXPECT_EQ(times[K(2, m.FindStream(2, "lfp")->number)].size(), 100u);
  EXPECT_EQ(times[K(2, m.FindStream(2, "hi-res")->number)].size(), 200u);
  EXPECT_EQ(times[K(0, 1)].size(), 100u);
  EXPECT_TRUE(times[K(2, m.FindStream(2, "hifreq")->number)].empty());  // disabled
  // Spikes at the documented times; the dropped two leave a gap in the counter.
  const uint8_t spk0 = m.FindStream(2, "spk")->number;
  const auto& spikeTimes = times[K(2, spk0)];
  ASSERT_EQ(spikeTimes.size(), 8u);  // 10 in 3000 ticks, 2 dropped
  for (uint32_t t : spikeTimes) EXPECT_TRUE(SpikeAt(2, 0, t, 300));
  EXPECT_EQ(seqs[K(2, spk0)].front(), 2);
  const auto& spk1 = seqs[K(2, spk0 + 1)];
  for (size_t k = 0; k < spk1.size(); ++k) EXPECT_EQ(spk1[k], k);
  EXPECT_EQ(seqs[K(34, m.FindStream(34, "digin")->number)].size(), 20u);
}

// The demonstration signals: each spike segment carries its unit's shape, and the same spike
// is drawn into the channel's raw samples from the segment's time on.
TEST_F(SimInstrument, NeuralSignalsCarryTheSpikesInTheRawSamples) {
  Instrument::Options o = Opts();
  o.model.frontEnds = 1;
  o.data.spikePeriod = 300;
  o.data.neural = true;
  Instrument inst(o);
  const InstrumentModel& m = inst.Model();
  CollectingSink sink;
  inst.Generator().Generate(1, 1201, sink);

  const uint8_t raw = m.FindStream(1, "raw")->number;
  std::map<uint32_t, Bytes> rawAt;  // raw packets by time
  std::vector<std::pair<unsigned, uint32_t>> spikes;  // (channel, time)
  for (const auto& d : sink.data) {
    KivoPacket p(d.data(), d.size());
    if (p.module() == 1 && p.stream() == raw) rawAt[p.time()] = d;
    if (p.module() != 2 || p.streamType() != kStreamSegment) continue;
    const StreamInfo* s = m.Stream(2, p.stream());
    ASSERT_NE(s, nullptr);
    const unsigned channel = static_cast<unsigned>(s->channel);
    const uint16_t unit = p.Bytes().U16(12).value();
    EXPECT_EQ(unit, SpikeUnit(channel));
    for (unsigned k = 0; k < kSpikeSamples; ++k)
      ASSERT_EQ(p.Bytes().I16(16 + 2 * k).value(), SpikeShape(unit, k) + NeuralNoise(p.time() + k, p.stream()));
    spikes.emplace_back(channel, p.time());
  }
  ASSERT_EQ(spikes.size(), 32u * 4u);
  const int trough = SpikeShape(0, 12);
  EXPECT_LE(trough, -380);
  for (const auto& [c, t] : spikes) {
    if (rawAt.count(t + 12) == 0) continue;  // past the generated run
    KivoPacket p(rawAt[t + 12].data(), rawAt[t + 12].size());
    const int value = p.Payload().I16(2 * c).value();
    const int without = NeuralSampleValue(1, 101u * raw + 211u, c, t + 12, false, 300);
    EXPECT_EQ(value - without, SpikeShape(SpikeUnit(c), 12)) << "channel " << c << " at " << t;
  }
}

// Whatever arrives on the configuration port, the instrument answers or ignores it without
// reading outside the packet (run under the sanitizers) and keeps answering afterwards.
TEST_F(SimInstrument, ArbitraryConfigurationInputIsHandledSafely) {
  Instrument::Options o = Opts();
  o.model.frontEnds = 2;
  o.operators = {130};
  Instrument inst(o);
  const InstrumentModel& m = inst.Model();
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Short and odd payloads written to every property of the stimulating front end, the
  // digital module, the wireless front end and the operator address.
  for (uint8_t module : {uint8_t{1}, kDigitalModule, InstrumentModel::kWirelessModule, uint8_t{0}}) {
    for (size_t id = 0; id < m.PropertyCount(module); ++id) {
      for (size_t len : {4u, 8u, 12u, 20u, 28u, 140u, 276u}) {
        Bytes payload(len);
        for (auto& b : payload) b = static_cast<uint8_t>(rnd());
        payload[1] = (*m.Property(module, static_cast<unsigned>(id)))[1];
        Send(inst, Write(module, static_cast<uint16_t>(id), payload));
      }
    }
  }
  for (int k = 0; k < 20000; ++k) {
    Bytes p(4 * (3 + rnd() % 40));
    for (auto& b : p) b = static_cast<uint8_t>(rnd());
    p[0] = static_cast<uint8_t>(p.size() / 4);
    if (k % 3 == 0) p[8] = 1;
    if (k % 5 == 0) p[8] = 150;
    Send(inst, p);
    inst.RunDue();
  }
  Drain(inst);
  Send(inst, RequestPacket(1, 0, 5));
  EXPECT_EQ(Drain(inst).size(), 1u);
}
