// The data commands through the test host on a cache primed with the simulated instrument's
// configuration and data fed straight into it: usage and errors, shapes, classes and
// values of 'elec', 'cont', 'spike'/'stimdata' and 'digin', and the outputs made only as
// far as the caller asks for them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "protocol/KivoDataPackets.h"
#include "sim/DataFormula.h"
#include "sim/InstrumentModel.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::InstrumentModel;

namespace {

Result Invoke(int nlhs, std::vector<Array> inputs) {
  std::vector<const mxArray*> raw;
  for (const auto& a : inputs) raw.push_back(a.get());
  return Call(nlhs, raw);
}

template <typename... A>
std::vector<Array> In(A... a) {
  std::vector<Array> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

class DataCommands : public LinklessConnection {
 protected:
  InstrumentModel model;

  uint8_t StreamNumber(unsigned module, const char* name) { return model.FindStream(module, name)->number; }

  // Samples of every channel of a front end's 32-channel stream, from the simulator's
  // formula, at times first .. first + count - 1 (one packet per `period` ticks).
  void FeedStream(unsigned module, const char* name, uint32_t first, unsigned count, unsigned period = 1) {
    const uint8_t stream = StreamNumber(module, name);
    uint8_t packet[kivo::kMaxPacketBytes];
    int16_t values[32];
    for (unsigned i = 0; i < count; ++i) {
      const uint32_t t = first + i * period;
      for (unsigned c = 0; c < 32; ++c) values[c] = kivo::sim::SampleValue(module, stream, c, t);
      const size_t len = kivo::WriteContinuousInt16Packet(packet, sizeof packet, static_cast<uint8_t>(module), stream, t,
                                                          values, 32);
      Feed(Cache(), Bytes(packet, packet + len));
    }
  }

  void FeedSegment(unsigned module, unsigned stream, uint32_t time, uint16_t sequence, uint16_t unit) {
    int16_t wave[52];
    for (unsigned k = 0; k < 52; ++k) wave[k] = kivo::sim::SegmentSample(module, stream, time, k);
    const auto rec = kivo::KivoSegmentDataPacketFixed::Build(static_cast<uint8_t>(module), static_cast<uint8_t>(stream),
                                                             time, sequence, unit, wave);
    Feed(Cache(), Bytes(rec.bytes, rec.bytes + sizeof rec.bytes));
  }
};

TEST_F(DataCommands, UsageAndErrorTexts) {
  const struct {
    const char* what;
    std::vector<Array> inputs;
    const char* error;
  } cases[] = {
      {"elec without pattern", In(Text("elec")), "usage: kivomex('elec', <headstage string>)"},
      {"elec with two patterns", In(Text("elec"), Text("a"), Text("b")), "usage: kivomex('elec', <headstage string>)"},
      {"elec with a number", In(Text("elec"), Double(1)), "invalid headstage string"},
      {"elec pattern too long", In(Text("elec"), Text(std::string(10240, 'x'))), "invalid headstage string"},
      {"cont with three inputs", In(Text("cont"), Double(1), Double(10)),
       "usage: kivomex('cont', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])"},
      {"cont-adc with three inputs", In(Text("cont-adc"), Double(1), Double(10)),
       "usage: kivomex('cont', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])"},
      {"cont electrode 0", In(Text("cont"), Double(0), Double(100), Text("raw")), "electrode 0 not found"},
      {"cont unknown second electrode", In(Text("cont"), Row({1, 600}), Double(100), Text("raw")),
       "electrode 600 not found"},
      {"cont stream not text", In(Text("cont"), Double(1), Double(100), Double(3)),
       "invalid stream string provided for stream_type"},
      {"cont stream name too long", In(Text("cont"), Double(1), Double(100), Text(std::string(128, 'r'))),
       "invalid stream string provided for stream_type"},
      {"cont unknown stream", In(Text("cont"), Double(1), Double(100), Text("nosuch")),
       "invalid stream type.  Streams may be found with 'signal' command"},
      {"cont stream missing on a later electrode", In(Text("cont"), Row({1, 10241}), Double(100), Text("raw")),
       "invalid stream type for elec: 10241"},
      {"spike with one input", In(Text("spike")), "usage: [count, times, wfs] = kivomex('spike', elec [1-512])"},
      {"spike with four inputs", In(Text("spike"), Double(1), Double(0), Double(0)),
       "usage: [count, times, wfs] = kivomex('spike', elec [1-512])"},
      {"stimdata with one input", In(Text("stimdata")),
       "usage: [count, times, wfs] = kivomex('stimdata', elec [1-512])"},
      {"digin setting not text", In(Text("digin"), Double(1)), "invalid stream string provided for stream_type"},
  };
  for (const auto& c : cases) {
    std::vector<const mxArray*> raw;
    for (const auto& a : c.inputs) raw.push_back(a.get());
    const Result r = Call(1, raw);
    EXPECT_TRUE(r.raised) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

TEST_F(DataCommands, ElecListsElectrodeNumbersByFrontEndLabel) {
  const Result all = Invoke(1, In(Text("elec"), Text("all")));
  const Result empty = Invoke(1, In(Text("elec"), Text("")));
  ASSERT_FALSE(all.raised) << all.error;
  EXPECT_EQ(ClassName(all.Out(0)), "double");
  EXPECT_EQ(Rows(all.Out(0)), 1u);
  EXPECT_EQ(Values(all.Out(0)), Values(empty.Out(0)));
  const std::vector<double> numbers = Values(all.Out(0));
  ASSERT_EQ(numbers.size(), 512u);  // the list's limit: 16 front ends fill it
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers.back(), 512);

  const Result stim = Invoke(1, In(Text("elec"), Text("stim")));
  std::vector<double> first64;
  for (int i = 1; i <= 64; ++i) first64.push_back(i);
  EXPECT_EQ(Values(stim.Out(0)), first64);

  const Result none = Invoke(1, In(Text("elec"), Text("no such label")));
  EXPECT_EQ(ClassName(none.Out(0)), "double");
  EXPECT_EQ(Rows(none.Out(0)), 1u);
  EXPECT_EQ(Cols(none.Out(0)), 0u);
}

TEST_F(DataCommands, ContWindowsScaledAndInAdcUnits) {
  // Front end 0 (module 1) carries electrodes 1..32; 300 samples of "raw" ending at 1299.
  FeedStream(1, "raw", 1000, 300);
  const uint8_t raw = StreamNumber(1, "raw");
  const float factor = model.FindStream(1, "raw")->conversion;
  for (const bool scaled : {true, false}) {
    // 5 ms at 30 kHz: 150 samples of electrodes 6 and 1, in that order.
    const Result r = Invoke(2, In(Text(scaled ? "cont" : "cont-adc"), Row({6, 1}), Double(5), Text("raw")));
    ASSERT_FALSE(r.raised) << r.error;
    ASSERT_EQ(ClassName(r.Out(0)), "double");
    ASSERT_EQ(Rows(r.Out(0)), 2u);
    ASSERT_EQ(Cols(r.Out(0)), 150u);
    EXPECT_EQ(ClassName(r.Out(1)), "uint32");
    EXPECT_EQ(Values(r.Out(1)), std::vector<double>{1150});  // newest is 1299: 1299 + 1 - 150
    const std::vector<double> v = Values(r.Out(0));
    for (size_t k = 0; k < 150; ++k) {
      const uint32_t t = 1150 + static_cast<uint32_t>(k);
      for (size_t row = 0; row < 2; ++row) {
        const unsigned channel = row == 0 ? 5 : 0;
        const float sample = kivo::sim::SampleValue(1, raw, channel, t);
        const double expected = scaled ? static_cast<double>(sample * factor) : static_cast<double>(sample);
        ASSERT_EQ(v[row + 2 * k], expected) << (scaled ? "cont" : "cont-adc") << " row " << row << " column " << k;
      }
    }
  }

  // A wanted time: the samples after it.
  const Result after = Invoke(2, In(Text("cont-adc"), Double(1), Double(1), Text("raw"), Double(1200)));
  ASSERT_FALSE(after.raised) << after.error;
  EXPECT_EQ(Values(after.Out(1)), std::vector<double>{1200});
  ASSERT_EQ(Cols(after.Out(0)), 30u);
  EXPECT_EQ(Values(after.Out(0))[0], kivo::sim::SampleValue(1, raw, 0, 1201));
}

TEST_F(DataCommands, ContShapesAtTheEdges) {
  FeedStream(1, "raw", 1000, 300);
  // Shorter than one sample period: n x 0.
  const Result shortWindow = Invoke(2, In(Text("cont"), Row({1, 2, 3}), Double(0.01), Text("raw")));
  ASSERT_FALSE(shortWindow.raised) << shortWindow.error;
  EXPECT_EQ(Rows(shortWindow.Out(0)), 3u);
  EXPECT_EQ(Cols(shortWindow.Out(0)), 0u);
  // No electrodes: 0 x 0 and time 0, no stream check.
  const Result none = Invoke(2, In(Text("cont"), Doubles(1, 0, {}), Double(100), Text("nosuch")));
  ASSERT_FALSE(none.raised) << none.error;
  EXPECT_EQ(Rows(none.Out(0)), 0u);
  EXPECT_EQ(Cols(none.Out(0)), 0u);
  EXPECT_EQ(ClassName(none.Out(1)), "uint32");
  EXPECT_EQ(Values(none.Out(1)), std::vector<double>{0});
  // The ring's 5 seconds whole; a window longer than that is refused with its length, never
  // clipped. The wanted time may be the uint32 t0 a read returned.
  const Result ring = Invoke(2, In(Text("cont"), Double(1), Double(5000), Text("raw")));
  ASSERT_FALSE(ring.raised) << ring.error;
  EXPECT_EQ(Cols(ring.Out(0)), 150000u);
  const Result again = Invoke(2, In(Text("cont"), Double(1), Double(1), Text("raw"), Numeric(mxUINT32_CLASS, {1200})));
  ASSERT_FALSE(again.raised) << again.error;
  EXPECT_EQ(Values(again.Out(1)), std::vector<double>{1200});
  for (double ms : {5000.04, 1e9}) {
    const Result longWindow = Invoke(1, In(Text("cont"), Double(1), Double(ms), Text("raw")));
    EXPECT_EQ(longWindow.errorId, "kivomex:badArgument") << ms;
    EXPECT_NE(longWindow.error.find("ms is longer than the 5000 ms of stream 'raw'"), std::string::npos) << longWindow.error;
  }
  // A 0-by-3 matrix holds no electrodes although it has three columns.
  const Result emptyMatrix = Invoke(1, In(Text("cont"), Doubles(0, 3, {}), Double(100), Text("raw")));
  ASSERT_FALSE(emptyMatrix.raised) << emptyMatrix.error;
  EXPECT_EQ(Rows(emptyMatrix.Out(0)), 0u);
}

TEST_F(DataCommands, ContRowsPastTheirElectrodesSamplesHoldNaN) {
  // Front end 1 (module 3) has 40 samples after time 2000, front end 0 (module 1) 100.
  FeedStream(3, "raw", 1990, 51);
  FeedStream(1, "raw", 1990, 111);
  const Result r = Invoke(2, In(Text("cont-adc"), Row({33, 1}), Double(10), Text("raw"), Double(2000)));
  ASSERT_FALSE(r.raised) << r.error;
  ASSERT_EQ(Rows(r.Out(0)), 2u);
  ASSERT_EQ(Cols(r.Out(0)), 100u);  // the last electrode's count
  const std::vector<double> v = Values(r.Out(0));
  for (size_t k = 0; k < 100; ++k) {
    const uint32_t t = 2001 + static_cast<uint32_t>(k);
    EXPECT_EQ(v[1 + 2 * k], kivo::sim::SampleValue(1, StreamNumber(1, "raw"), 0, t)) << k;
    if (k < 40)
      EXPECT_EQ(v[2 * k], kivo::sim::SampleValue(3, StreamNumber(3, "raw"), 0, t)) << k;
    else
      EXPECT_TRUE(std::isnan(v[2 * k])) << "column " << k << " holds " << v[2 * k];
  }
}

TEST_F(DataCommands, ContHardwareStatusIsScaledByTheChannelsStatusFactor) {
  // 1 kHz: one sample every 30 ticks, from the configuration's time (1000) on.
  FeedStream(1, "HW Status", 990, 20, 30);
  const Result r = Invoke(2, In(Text("cont"), Double(3), Double(10), Text("HW Status")));
  ASSERT_FALSE(r.raised) << r.error;
  ASSERT_EQ(Cols(r.Out(0)), 10u);
  const std::vector<double> v = Values(r.Out(0));
  const uint8_t status = StreamNumber(1, "HW Status");
  for (size_t k = 0; k < 10; ++k)
    EXPECT_EQ(v[k], kivo::sim::SampleValue(1, status, 2, 30 * (43 + static_cast<uint32_t>(k))) * 0.5) << k;
}

TEST_F(DataCommands, SpikeFormsTakeTheSegmentsOut) {
  // Electrode 5 (channel 4 of front end 0): three spikes with a lost one between the
  // second and third; electrode 6 none.
  const unsigned module = 2;
  const unsigned stream = StreamNumber(module, "spk") + 4;
  FeedSegment(module, stream, 100, 0, 4);
  FeedSegment(module, stream, 200, 1, 4);
  FeedSegment(module, stream, 400, 3, 2);
  const Result r = Invoke(4, In(Text("spike"), Row({5, 6})));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Lost spike packets: 1 on electrode 5"});
  EXPECT_EQ(r.warningIds, std::vector<std::string>{"kivomex:lostPackets"});
  ASSERT_EQ(r.outputs.size(), 4u);
  EXPECT_EQ(ClassName(r.Out(0)), "double");
  EXPECT_EQ(Rows(r.Out(0)), 2u);
  EXPECT_EQ(Values(r.Out(0)), (std::vector<double>{3, 0}));
  for (size_t o = 1; o < 4; ++o) {
    EXPECT_EQ(ClassName(r.Out(o)), "cell") << o;
    EXPECT_EQ(Rows(r.Out(o)), 2u) << o;
    EXPECT_EQ(Cols(r.Out(o)), 1u) << o;
  }
  EXPECT_EQ(Values(CellAt(r.Out(1), 0)), (std::vector<double>{100, 200, 400}));
  EXPECT_EQ(Values(CellAt(r.Out(3), 0)), (std::vector<double>{4, 4, 2}));
  const mxArray* wfs = CellAt(r.Out(2), 0);
  ASSERT_EQ(Rows(wfs), 3u);
  ASSERT_EQ(Cols(wfs), 52u);
  const float factor = model.Stream(module, stream)->conversion;
  const std::vector<double> w = Values(wfs);
  const uint32_t times[3] = {100, 200, 400};
  for (size_t j = 0; j < 3; ++j)
    for (size_t k = 0; k < 52; ++k)
      ASSERT_EQ(w[j + 3 * k], static_cast<double>(kivo::sim::SegmentSample(module, stream, times[j],
                                                                            static_cast<unsigned>(k)) * factor));
  // The electrode without segments: 1x0, 0x52, 1x0.
  EXPECT_EQ(Rows(CellAt(r.Out(1), 1)), 1u);
  EXPECT_EQ(Cols(CellAt(r.Out(1), 1)), 0u);
  EXPECT_EQ(Rows(CellAt(r.Out(2), 1)), 0u);
  EXPECT_EQ(Cols(CellAt(r.Out(2), 1)), 52u);
  EXPECT_EQ(Cols(CellAt(r.Out(3), 1)), 0u);

  // Taken out: the next read has nothing.
  const Result again = Invoke(2, In(Text("spike"), Double(5)));
  EXPECT_EQ(Values(again.Out(0)), std::vector<double>{0});
  EXPECT_TRUE(again.warnings.empty());

  // A loss right after a read is reported by the next one, in packets (4 .. 9), once.
  FeedSegment(module, stream, 500, 10, 1);
  const Result late = Invoke(2, In(Text("spike"), Double(5)));
  EXPECT_EQ(late.warnings, std::vector<std::string>{"Lost spike packets: 6 on electrode 5"});
  EXPECT_TRUE(Invoke(2, In(Text("spike"), Double(5))).warnings.empty());

  // Counts only with one output; that read empties the buffer too.
  FeedSegment(module, stream, 500, 4, 1);
  FeedSegment(module, stream, 600, 5, 1);
  const Result counts = Invoke(1, In(Text("spike"), Row({5, 6})));
  ASSERT_FALSE(counts.raised) << counts.error;
  ASSERT_EQ(counts.outputs.size(), 1u);
  EXPECT_EQ(Rows(counts.Out(0)), 2u);
  EXPECT_EQ(Values(counts.Out(0)), (std::vector<double>{2, 0}));
  EXPECT_EQ(Values(Invoke(0, In(Text("spike"), Double(5))).Out(0)), std::vector<double>{0});

  // More than the buffer keeps between two reads, none lost on the way: the count says how
  // many came, the newest 1024 are returned, and the overwritten ones are reported lost.
  for (uint16_t k = 0; k < 1030; ++k) FeedSegment(module, stream, 1000u + 10u * k, static_cast<uint16_t>(6 + k), 1);
  const Result full = Invoke(2, In(Text("spike"), Double(5)));
  ASSERT_FALSE(full.raised) << full.error;
  EXPECT_EQ(Values(full.Out(0)), std::vector<double>{1030});
  EXPECT_EQ(Cols(CellAt(full.Out(1), 0)), 1024u);
  EXPECT_EQ(full.warnings, std::vector<std::string>{"Lost spike packets: 6 on electrode 5"});
}

TEST_F(DataCommands, SpikeKindAndOutputsAskedFor) {
  // Electrode 5's stimulation stream lives on front end 0 itself (module 1).
  const unsigned stimStream = StreamNumber(1, "stim") + 4;
  const unsigned spikeStream = StreamNumber(2, "spk") + 4;
  FeedSegment(1, stimStream, 300, 0, 0);
  FeedSegment(2, spikeStream, 310, 0, 3);
  // 'spike' with a non-zero third input reads stimulation segments; two outputs asked for.
  const Result stim = Invoke(2, In(Text("spike"), Double(5), Double(1)));
  ASSERT_FALSE(stim.raised) << stim.error;
  ASSERT_EQ(stim.outputs.size(), 2u);
  EXPECT_EQ(Values(CellAt(stim.Out(1), 0)), std::vector<double>{300});
  // 'stimdata' with 0 reads spikes; three outputs asked for.
  const Result spikes = Invoke(3, In(Text("stimdata"), Double(5), Double(0)));
  ASSERT_FALSE(spikes.raised) << spikes.error;
  ASSERT_EQ(spikes.outputs.size(), 3u);
  EXPECT_EQ(Values(CellAt(spikes.Out(1), 0)), std::vector<double>{310});
  EXPECT_EQ(Rows(CellAt(spikes.Out(2), 0)), 1u);

  // Unknown electrodes: the full form's own message; the counts form passes the cache's.
  EXPECT_EQ(Invoke(2, In(Text("spike"), Row({5, 9999}))).error, "Invalid electrode specified.");
  EXPECT_EQ(Invoke(1, In(Text("spike"), Double(0))).error, "GetSegmentCountByElecCould not find electrode");
}

TEST_F(DataCommands, DiginEventsUpToTheLimit) {
  // 1100 events: the ring keeps the newest 1024 and the command returns those.
  for (uint32_t n = 1; n <= 1100; ++n) {
    const auto v = kivo::sim::DigitalEventAt(3000 * n, 3000);
    kivo::KivoDigitalEventPacket::Fields f;
    f.time = 3000 * n;
    f.sequence = static_cast<uint16_t>(n - 1);
    f.reason = v.reason;
    f.parallel = v.parallel;
    f.sma1 = v.sma[0];
    f.sma2 = v.sma[1];
    f.sma3 = v.sma[2];
    f.sma4 = v.sma[3];
    const auto rec = kivo::KivoDigitalEventPacket::Build(f);
    Feed(Cache(), Bytes(rec.bytes, rec.bytes + sizeof rec.bytes));
  }
  const Result r = Invoke(3, In(Text("digin")));
  ASSERT_FALSE(r.raised) << r.error;
  ASSERT_EQ(r.outputs.size(), 3u);
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1024});
  // The 76 older ones are gone, and the read says so.
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{"Lost 76 digital input events: more than 1024 arrived since the previous read"});
  ASSERT_EQ(Rows(r.Out(1)), 1u);
  ASSERT_EQ(Cols(r.Out(1)), 1024u);
  EXPECT_EQ(Values(r.Out(1)).front(), 3000.0 * 77);
  EXPECT_EQ(Values(r.Out(1)).back(), 3000.0 * 1100);
  const mxArray* values = r.Out(2);
  EXPECT_EQ(ClassName(values), "struct");
  EXPECT_EQ(Rows(values), 1u);
  EXPECT_EQ(Cols(values), 1024u);
  EXPECT_EQ(FieldNames(values), (std::vector<std::string>{"reason", "sma1", "sma2", "sma3", "sma4", "parallel"}));
  const size_t last = 1023;  // event n = 1100 = 0b10001001100
  const std::vector<std::pair<std::string, double>> expected = {
      {"reason", 1}, {"sma1", 0}, {"sma2", 0}, {"sma3", 1}, {"sma4", 1}, {"parallel", 1100}};
  for (const auto& [field, value] : expected) {
    EXPECT_EQ(ClassName(Field(values, last, field)), "uint16") << field;
    EXPECT_EQ(Values(Field(values, last, field)), std::vector<double>{value}) << field;
  }

  // Emptied; one output asked for gives the count alone.
  const Result again = Invoke(0, In(Text("digin")));
  ASSERT_EQ(again.outputs.size(), 1u);
  EXPECT_EQ(Values(again.Out(0)), std::vector<double>{0});
  EXPECT_TRUE(again.warnings.empty());
}

TEST_F(DataCommands, DiginBitChangeSettingIsRead) {
  const Result r = Invoke(1, In(Text("digin"), Text("bit-change")));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(ClassName(r.Out(0)), "double");
  EXPECT_EQ(Values(r.Out(0)), std::vector<double>{1});  // the instrument starts with it on
  // Any other setting ends the command quietly.
  const Result other = Invoke(1, In(Text("digin"), Text("foo")));
  EXPECT_FALSE(other.raised);
  EXPECT_EQ(other.Out(0), nullptr);
}

}  // namespace
