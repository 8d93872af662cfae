// The configuration commands through the test host on a cache primed with the simulated
// instrument's configuration: usage and errors in their order, what they read, and the
// packets the unconfirmed writes leave in the configuration ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MexFixtures.h"
#include "MexTestHost.h"
#include "kivolib/Commands.h"
#include "kivomex/FrontEndWide.h"
#include "kivomex/MexUtil.h"
#include "network/ConfigBuffer.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoSosFilterDesc.h"
#include "sim/InstrumentModel.h"

using namespace mexhost;
using namespace mextest;
using kivo::sim::InstrumentModel;

namespace {

// Only the raw pointers go to Call; the Arrays stay owned by `inputs`, so the vector has to live
// through the call, as a temporary argument does until the full expression ends.
Result Invoke(int nlhs, const std::vector<Array>& inputs) {
  std::vector<const mxArray*> raw;
  for (const auto& a : inputs) raw.push_back(a.get());
  return Call(nlhs, raw);
}

// Each argument is moved into its own push_back, left to right, so the command text is always
// input 0 and the host sees the arguments in the order they were written.
template <typename... A>
std::vector<Array> In(A... a) {
  std::vector<Array> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

// A packet the client published: header fields and payload.
struct Sent {
  // Taken from header byte 9; `property` from bytes 10 and 11, low byte first; `payload` is
  // everything after the 12-byte header up to the packet's stated length.
  unsigned module = 0;
  unsigned property = 0;
  Bytes payload;
};

// With no link, every write the entry makes stays in the session's configuration ring, where
// SentSinceMark decodes it back. `model` is a second default InstrumentModel, used as the
// reference for property ids and payloads.
class ConfigCommands : public LinklessConnection {
 protected:
  InstrumentModel model;
  // Ring position taken after the base setup; bytes committed before it are never decoded.
  uint64_t mark = 0;

  void SetUp() override {
    LinklessConnection::SetUp();
    // Recorded once per test, so each test sees only the packets its own commands published.
    mark = kivo::CurrentSession()->Ring().Committed();
  }

  // Packets published since the mark, cut by their size bytes.
  std::vector<Sent> SentSinceMark() {
    // The ring is circular: byte i of the stream sits at i % cap. For example, with cap 4096, mark
    // 4090 and to 4100, the bytes come from slots 4090-4095 and then 0-3.
    const uint64_t to = kivo::CurrentSession()->Ring().Committed();
    const uint64_t cap = kivo::CurrentSession()->Ring().Capacity();
    Bytes all;
    for (uint64_t i = mark; i < to; ++i) all.push_back(kivo::CurrentSession()->Ring().Data()[i % cap]);
    std::vector<Sent> out;
    // The first byte of each packet is its length in 32-bit words, so the walk steps by all[at] *
    // 4: a length byte of 5 is a 20-byte packet with an 8-byte payload. It stops at a zero length
    // byte, which would otherwise never advance, or when fewer than 12 header bytes remain.
    for (size_t at = 0; at + 12 <= all.size() && all[at] > 0; at += all[at] * 4u) {
      Sent s;
      s.module = all[at + 9];
      // Little-endian: bytes 0x34 and 0x01 give property 0x0134, that is 308.
      s.property = all[at + 10] | (all[at + 11] << 8);
      // The end is clipped to the collected bytes, so a packet cut off at `to` gives a short
      // payload instead of reading past the buffer.
      s.payload.assign(all.begin() + static_cast<long>(at) + 12,
                       all.begin() + static_cast<long>(std::min<size_t>(all.size(), at + all[at] * 4u)));
      out.push_back(s);
    }
    return out;
  }

  // The descriptor payload of selection k of a filter of a processing module.
  Bytes FilterDescriptor(unsigned module, const char* filter, uint16_t k, unsigned* id = nullptr) {
    // Three lookups in the model: the filter's selection property is a combo box, its item k is a
    // property of its own, and that item's associated id names the descriptor property. Callers
    // pass a module and filter the model has and k below its item count, since none of the steps
    // checks for absence.
    const Bytes* combo = model.Property(module, static_cast<unsigned>(model.FilterSelection(module, filter)));
    const kivo::KivoComboBox box(kivo::ByteView(combo->data(), combo->size()));
    const Bytes* item = model.Property(module, *box.ItemId(k));
    const uint16_t desc = *kivo::KivoComboBoxItem(kivo::ByteView(item->data(), item->size())).associatedId();
    // The optional id lets a test match the property field of a written packet against the
    // descriptor it replaced.
    if (id) *id = desc;
    return *model.Property(module, desc);
  }
};

// Each case must raise with exactly this text. Some messages end in a newline or a tab-indented
// usage line, and these are part of the expected text.
TEST_F(ConfigCommands, UsageAndErrorTextsInTheirOrder) {
  kivo::sim::InstrumentModel m;
  const struct {
    const char* what;
    // Arrays move rather than copy, so each case holds its inputs and is iterated by const
    // reference.
    std::vector<Array> inputs;
    const char* error;
  } cases[] = {
      {"signal alone", In(Text("signal")), "usage: kivomex('signal', elec, [stream, [value (0|1))] ])"},
      {"signal other text", In(Text("signal"), Text("foo")), "invalid : foo"},
      {"signal unknown electrode", In(Text("signal"), Row({1, 0})), "electrode 0 not found"},
      {"signal stream not text", In(Text("signal"), Double(1), Double(2)), "invalid signal string\n"},
      {"signal unknown stream", In(Text("signal"), Double(3), Text("nosuch")), "stream nosuch not found for electrode 2"},
      {"signal analog input raw", In(Text("signal"), Double(10241), Text("lfp")),
       "stream lfp not found for electrode 10240"},
      {"signal sizes", In(Text("signal"), Row({1, 2, 3}), Text("raw"), Row({1, 0})),
       "size of electrodes and enables values must match"},
      {"filter alone", In(Text("filter")), "usage: kivomex('filter', cmd ('list', 'set', 'custom')"},
      {"filter number", In(Text("filter"), Double(1)), "invalid filter string"},
      {"filter long sub-command", In(Text("filter"), Text("listlistlistlistlist")), "invalid filter string"},
      {"filter other", In(Text("filter"), Text("show")), "filter string must be 'set', 'list', or 'custom'"},
      {"filter list alone", In(Text("filter"), Text("list")),
       "usage: kivomex('filter', 'list', elec, [filter type [, select] ])"},
      {"filter list unknown type", In(Text("filter"), Text("list"), Double(1), Text("notch")), "Invalid filter."},
      {"filter list selection 0", In(Text("filter"), Text("list"), Double(1), Text("spike"), Double(0)),
       "Invalid selection"},
      {"filter list selection past", In(Text("filter"), Text("list"), Double(1), Text("spike"), Double(4)),
       "Invalid selection"},
      {"filter set short", In(Text("filter"), Text("set"), Double(1), Text("spike")),
       "usage: kivomex('filter', 'set', elec, filter type, select)"},
      {"filter set unknown type", In(Text("filter"), Text("set"), Double(1), Text("notch"), Double(1)),
       "Invalid filter."},
      {"filter set selection 0", In(Text("filter"), Text("set"), Double(1), Text("spike"), Double(0)),
       "Invalid filter selection."},
      {"filter set selection past", In(Text("filter"), Text("set"), Double(1), Text("spike"), Double(4)),
       "Invalid filter selection."},
      {"filter custom short", In(Text("filter"), Text("custom"), Double(1), Text("spike")),
       "usage: kivomex('filter', 'custom', elec, filter type, sos_struct)"},
      {"filter custom not struct", In(Text("filter"), Text("custom"), Double(1), Text("spike"), Double(1)),
       "invalid sos struct"},
      {"filter custom without label", In(Text("filter"), Text("custom"), Double(1), Text("spike"), Struct({})),
       "invalid sos struct: label"},
      {"filter custom without sos",
       In(Text("filter"), Text("custom"), Double(1), Text("spike"),
          Struct([] {
            // Every scalar field the custom command reads is present and only "sos" is missing, so
            // the check gets past "label" (the case above) and fails naming sos.
            std::vector<std::pair<std::string, Array>> f;
            for (const char* n : {"label", "center", "lowCutoff", "highCutoff", "centerOrder", "lowOrder", "highOrder",
                                  "numStages"})
              f.emplace_back(n, Double(1));
            return f;
          }())),
       "invalid sos struct: sos"},
      {"spike-thresh alone", In(Text("spike-thresh")),
       "usage: [lower, upper] = kivomex('spike-thresh', elec (1-512), [lower [, upper]])"},
      {"spike-thresh read negative", In(Text("spike-thresh"), Double(-1)), "invalid electrode"},
      {"spike-thresh read 0", In(Text("spike-thresh"), Double(0)), "electrode not found"},
      {"spike-thresh write 0", In(Text("spike-thresh"), Double(0), Double(-50)), "invalid electrode"},
      {"spike-thresh write unknown", In(Text("spike-thresh"), Double(9999), Double(-50)), "electrode not found"},
      {"spike-thresh counts", In(Text("spike-thresh"), Row({1, 2}), Double(-50)),
       "electrode list and thresholds must match"},
      {"digout short", In(Text("digout"), Double(1)), "usage: kivomex('digital', outputs, values)"},
      {"digout sizes", In(Text("digout"), Row({1, 2}), Double(1)), "outputs and values sizes must match"},
      {"digout output 6", In(Text("digout"), Double(6), Double(1)), "invalid output."},
      {"digout output 0", In(Text("digout"), Double(0), Double(1)), "invalid output."},
      {"fastsettle short", In(Text("fastsettle"), Text("stim")),
       "usage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')"},
      {"fastsettle type not text", In(Text("fastsettle"), Double(1), Double(1)),
       "invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')"},
      {"fastsettle unknown electrode", In(Text("fastsettle"), Text("stim"), Double(9999)), "invalid electrode - 9999"},
      {"fastsettle analog", In(Text("fastsettle"), Text("stim"), Double(10241)),
       "analog I/O does not support fast settle"},
      {"fastsettle other type", In(Text("fastsettle"), Text("foo"), Double(1)),
       "invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'),...')"},
      {"fastsettle stim on a plain front end", In(Text("fastsettle"), Text("stim"), Double(100)),
       "electrode 100 does not support fast settle"},
      {"fastsettle source 0", In(Text("fastsettle"), Text("digin"), Double(1), Double(0)), "invalid fast settle source"},
      {"fastsettle source past", In(Text("fastsettle"), Text("digin"), Double(1), Double(4)),
       "invalid fast settle source"},
      {"adc2phys alone", In(Text("adc2phys")), "usage: kivomex('adc2phys', elec, [value 1-3]')"},
      {"adc2phys analog", In(Text("adc2phys"), Double(10241)),
       "electrode 10241 does not support ADC resolution changes"},
      {"adc2phys selection past", In(Text("adc2phys"), Double(1), Double(3)), "Selection must be between 1 and 3"},
      {"adc2phys selection 0", In(Text("adc2phys"), Double(1), Double(0)), "Selection must be between 1 and 3"},
      {"lowcorner alone", In(Text("lowcorner")), "usage: kivomex('lowcorner', elec(s), [value 1-8]')"},
      {"lowcorner selection past", In(Text("lowcorner"), Double(1), Double(4)), "Selection must be between 1 and 4"},
  };
  // One output is asked for in each case; only the raise and the message are checked.
  for (const auto& c : cases) {
    const Result r = Invoke(1, c.inputs);
    EXPECT_TRUE(r.raised) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // No failing call may have published a packet: every check runs before anything is written.
  EXPECT_TRUE(SentSinceMark().empty());
}

// An electrode alone lists the streams it offers as a 1xN cell of names; electrode numbers here
// are 1-based.
TEST_F(ConfigCommands, SignalListsOfferedStreamsAndReadsEnables) {
  const Result one = Invoke(1, In(Text("signal"), Double(3)));
  ASSERT_FALSE(one.raised) << one.error;
  EXPECT_EQ(ClassName(one.Out(0)), "cell");
  EXPECT_EQ(Rows(one.Out(0)), 1u);
  std::vector<std::string> names;
  for (size_t i = 0; i < Cols(one.Out(0)); ++i) names.push_back(TextOf(CellAt(one.Out(0), i)));
  // The front end's streams, then its processing module's, each in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"HW Status", "raw", "stim", "emg", "hi-res", "hifreq", "lfp", "spk"}));

  // Two electrodes give a cell of cells, one per electrode. Electrode 40, on the second front end,
  // offers as many streams as electrode 3.
  const Result two = Invoke(1, In(Text("signal"), Row({3, 40})));
  ASSERT_EQ(Cols(two.Out(0)), 2u);
  EXPECT_EQ(ClassName(CellAt(two.Out(0), 1)), "cell");
  EXPECT_EQ(Cols(CellAt(two.Out(0), 1)), names.size());

  // An empty 1x0 list is not an error; it gives no output array at all.
  const Result none = Invoke(1, In(Text("signal"), Doubles(1, 0, {})));
  ASSERT_FALSE(none.raised) << none.error;
  EXPECT_EQ(none.Out(0), nullptr);

  // With a stream name the result is an int32 enable per electrode: hifreq starts off in the
  // model, while raw and spk start on.
  const Result enables = Invoke(1, In(Text("signal"), Row({1, 2, 40}), Text("hifreq")));
  ASSERT_FALSE(enables.raised) << enables.error;
  EXPECT_EQ(ClassName(enables.Out(0)), "int32");
  EXPECT_EQ(Values(enables.Out(0)), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(Values(Invoke(1, In(Text("signal"), Double(3), Text("raw"))).Out(0)), std::vector<double>{1});
  EXPECT_EQ(Values(Invoke(1, In(Text("signal"), Double(3), Text("spk"))).Out(0)), std::vector<double>{1});

  // The text 'digin' in place of an electrode reads a single enable.
  const Result digin = Invoke(1, In(Text("signal"), Text("digin")));
  ASSERT_FALSE(digin.raised) << digin.error;
  EXPECT_EQ(ClassName(digin.Out(0)), "int32");
  EXPECT_EQ(Values(digin.Out(0)), std::vector<double>{1});
}

TEST_F(ConfigCommands, FilterListsTypesSelectionsAndDescriptors) {
  // The electrode alone lists the filter types, as a 1x2 cell.
  const Result types = Invoke(1, In(Text("filter"), Text("list"), Double(1)));
  ASSERT_FALSE(types.raised) << types.error;
  ASSERT_EQ(Cols(types.Out(0)), 2u);
  EXPECT_EQ(TextOf(CellAt(types.Out(0), 0)), "lfp");
  EXPECT_EQ(TextOf(CellAt(types.Out(0), 1)), "spike");

  // Field order of every descriptor struct array the command returns.
  const std::vector<std::string> fields = {"label",     "lowCutoff", "highCutoff", "center",    "centerOrder",
                                           "centerFlags", "lowOrder", "lowFlags",  "highOrder", "highFlags",
                                           "maxStages", "numStages", "sos"};
  // Two outputs: the current selection, 1-based, and a 3x1 struct array with the descriptor of
  // every selection.
  const Result all = Invoke(2, In(Text("filter"), Text("list"), Double(1), Text("Spike Filter")));
  ASSERT_FALSE(all.raised) << all.error;
  EXPECT_EQ(Values(all.Out(0)), std::vector<double>{2});  // the model selects item 1
  const mxArray* descs = all.Out(1);
  ASSERT_EQ(ClassName(descs), "struct");
  ASSERT_EQ(Rows(descs), 3u);
  ASSERT_EQ(Cols(descs), 1u);
  EXPECT_EQ(FieldNames(descs), fields);
  // Electrode 1 belongs to front end 1, whose processing module is 2. Each element is compared
  // against the descriptor decoded straight from the model.
  for (uint16_t k = 0; k < 3; ++k) {
    const Bytes payload = FilterDescriptor(2, "Spike Filter", k);
    const kivo::KivoSosFilterDesc d(kivo::ByteView(payload.data(), payload.size()));
    EXPECT_EQ(TextOf(Field(descs, k, "label")), d.label());
    EXPECT_EQ(Values(Field(descs, k, "lowCutoff")), std::vector<double>{*d.lowCutoff()});
    EXPECT_EQ(Values(Field(descs, k, "lowOrder")), std::vector<double>{static_cast<double>(*d.lowOrder())});
    EXPECT_EQ(Values(Field(descs, k, "numStages")), std::vector<double>{static_cast<double>(*d.sectionCount())});
    const mxArray* sos = Field(descs, k, "sos");
    ASSERT_EQ(Rows(sos), d.Sections().size());
    ASSERT_EQ(Cols(sos), 6u);
    // The sos matrix has one row per section and six columns, and its values are compared in
    // column-major order as the host stores them.
    EXPECT_EQ(Values(sos), d.ToMatrix(kivo::MatrixOrder::ColumnMajor));
  }
  // Names are cut to 15 characters, so a longer spelling of the key still finds it.
  const Result one = Invoke(2, In(Text("filter"), Text("list"), Double(40), Text("spike filter, please"), Double(3)));
  // A selection given as the last argument returns that one descriptor as a 1x1 struct; selection
  // 3 of electrode 40's module is labelled "750 Hz high-pass".
  ASSERT_FALSE(one.raised) << one.error;
  EXPECT_EQ(Rows(one.Out(1)), 1u);
  EXPECT_EQ(Cols(one.Out(1)), 1u);
  EXPECT_EQ(FieldNames(one.Out(1)), fields);
  EXPECT_EQ(TextOf(Field(one.Out(1), 0, "label")), "750 Hz high-pass");
}

TEST_F(ConfigCommands, CustomFilterReplacesTheLastSelectionsDescriptor) {
  // Column-major, so row 0 is 0.5 0.25 9 9 -0.1 0.2 and row 1 is 2 3 9 9 4 5. Columns 3 and 4 (the
  // nines) appear nowhere in the written descriptor.
  const Array sos = Doubles(2, 6, {0.5, 2, 0.25, 3, 9, 9, 9, 9, -0.1, 4, 0.2, 5});  // rows (0.5 0.25 . . -0.1 0.2)
  std::vector<std::pair<std::string, Array>> f;
  f.emplace_back("label", Text("my custom filter label"));
  f.emplace_back("center", Double(60));
  f.emplace_back("lowCutoff", Double(300));
  f.emplace_back("highCutoff", Double(6000));
  f.emplace_back("centerOrder", Double(2));
  f.emplace_back("lowOrder", Double(258));  // 8 bits: 2
  // 4.9 is written as 4: the fraction is dropped, as p[148] checks.
  f.emplace_back("highOrder", Double(4.9));
  f.emplace_back("numStages", Double(2));
  f.emplace_back("sos", Array(mxDuplicateArray(sos.get())));
  const Result r = Invoke(0, In(Text("filter"), Text("custom"), Double(33), Text("spike"), Struct(std::move(f))));
  ASSERT_FALSE(r.raised) << r.error;
  EXPECT_EQ(r.Out(0), nullptr);

  unsigned descId = 0;
  // Index 2 is the third and last selection. Only its descriptor id is needed here, to match the
  // written packet.
  FilterDescriptor(4, "Spike Filter", 2, &descId);  // electrode 33: front end 1, processing module 4
  const std::vector<Sent> sent = SentSinceMark();
  // Exactly one unconfirmed packet: the new descriptor, written over that selection's descriptor
  // property on module 4.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, 4u);
  EXPECT_EQ(sent[0].property, descId);
  const Bytes& p = sent[0].payload;
  // Two stages give 152 + 40 = 192 payload bytes, and the last 8 of them stay zero (checked
  // below).
  ASSERT_EQ(p.size(), 152u + 20u * 2u);
  const kivo::KivoSosFilterDesc d(kivo::ByteView(p.data(), p.size()));
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 26);
  // The label is cut to 15 characters: "my custom filter label" becomes "my custom filte".
  EXPECT_EQ(d.label(), "my custom filte");
  EXPECT_EQ(*d.centerFrequency(), 60.0f);
  EXPECT_EQ(*d.lowCutoff(), 300.0f);
  EXPECT_EQ(*d.highCutoff(), 6000.0f);
  EXPECT_EQ(p[144], 2);  // centerOrder
  EXPECT_EQ(p[146], 2);  // lowOrder
  EXPECT_EQ(p[148], 4);  // highOrder
  // The struct passed no flags fields, so bytes 145, 147 and 149, between the three orders, stay
  // 0.
  EXPECT_EQ(p[145] | p[147] | p[149], 0);
  EXPECT_EQ(p[150], 6);
  EXPECT_EQ(p[151], 2);
  // Each section keeps columns 1, 2, 5 and 6 of its row.
  EXPECT_EQ(*d.section(0), (kivo::SosSection{0.5f, 0.25f, -0.1f, 0.2f}));
  EXPECT_EQ(*d.section(1), (kivo::SosSection{2.0f, 3.0f, 4.0f, 5.0f}));
  EXPECT_EQ(Bytes(p.end() - 8, p.end()), Bytes(8, 0));

  // The stages must be in "sos" and fit one packet.
  std::vector<std::pair<std::string, Array>> g;
  for (const char* n : {"label", "center", "lowCutoff", "highCutoff", "centerOrder", "lowOrder", "highOrder"})
    g.emplace_back(n, Double(1));
  // Asking for three stages with a two-row matrix fails the same check as a missing "sos" field.
  g.emplace_back("numStages", Double(3));
  g.emplace_back("sos", Array(mxDuplicateArray(sos.get())));
  EXPECT_EQ(Invoke(0, In(Text("filter"), Text("custom"), Double(33), Text("spike"), Struct(std::move(g)))).error,
            "invalid sos struct: sos");
}

TEST_F(ConfigCommands, SpikeThresholdsReadAndWritten) {
  // Reading gives two 1xN rows. The model's thresholds are -1000 and 1000 on both front ends.
  const Result read = Invoke(2, In(Text("spike-thresh"), Row({1, 40})));
  ASSERT_FALSE(read.raised) << read.error;
  EXPECT_EQ(Values(read.Out(0)), (std::vector<double>{-1000, -1000}));
  EXPECT_EQ(Values(read.Out(1)), (std::vector<double>{1000, 1000}));
  EXPECT_EQ(Rows(read.Out(0)), 1u);
  // Analog inputs have no threshold property.
  const Result analog = Invoke(2, In(Text("spike-thresh"), Double(10241)));
  EXPECT_EQ(Values(analog.Out(0)), std::vector<double>{-6554});
  EXPECT_EQ(Values(analog.Out(1)), std::vector<double>{6554});

  // Both thresholds; then lower only (the cached upper goes with it); then an upper list
  // shorter than the electrodes: the electrodes past it keep their upper threshold.
  ASSERT_FALSE(Invoke(0, In(Text("spike-thresh"), Row({1, 40}), Row({-50, -60}), Row({70, 80}))).raised);
  ASSERT_FALSE(Invoke(0, In(Text("spike-thresh"), Double(2), Double(-90))).raised);
  // Three inputs with fewer uppers than electrodes: electrode 4 gets no upper value and keeps its
  // cached 1000.
  ASSERT_FALSE(Invoke(0, In(Text("spike-thresh"), Row({3, 4}), Row({-11, -12}), Double(13))).raised);
  const std::vector<Sent> sent = SentSinceMark();
  // One packet per electrode across the three calls: 2 + 1 + 2 = 5. The order follows the calls,
  // then the electrode lists.
  ASSERT_EQ(sent.size(), 5u);
  const struct {
    unsigned module;
    unsigned channel;
    float lower;
    float upper;
  } expected[] = {{2, 0, -50, 70}, {4, 7, -60, 80}, {2, 1, -90, 1000}, {2, 2, -11, 13}, {2, 3, -12, 1000}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].module, expected[i].module) << i;
    // Threshold properties are consecutive per module: the first one plus the channel.
    EXPECT_EQ(sent[i].property, model.Module(expected[i].module)->thresholdFirst + expected[i].channel) << i;
    const kivo::KivoFloatArray a(kivo::ByteView(sent[i].payload.data(), sent[i].payload.size()));
    EXPECT_EQ(a.count(), 2) << i;
    EXPECT_EQ(a.value(0), expected[i].lower) << i;
    EXPECT_EQ(a.value(1), expected[i].upper) << i;
  }
}

// Two outputs with two values produce a single packet to module 34, carrying one combined word;
// the networked test sees the same word arrive at the simulator.
TEST_F(ConfigCommands, DigoutSendsOneWordForAllOutputs) {
  ASSERT_FALSE(Invoke(0, In(Text("digout"), Row({1, 5}), Row({1, 255}))).raised);
  const std::vector<Sent> sent = SentSinceMark();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, 34u);
  ASSERT_GE(sent[0].payload.size(), 8u);
  // The word is read little-endian from payload offset 4; the first four payload bytes are not
  // checked.
  const uint32_t word = kivo::LoadLE32(sent[0].payload.data() + 4);
  EXPECT_EQ(word, 0x10000000u + (1u << 16) + 0x0F000000u + 255u);
}

TEST_F(ConfigCommands, FrontEndSelectionsAreRead) {
  // Three outputs: the current source (1-based), a column cell of source names, and the duration.
  const Result fs = Invoke(3, In(Text("fastsettle"), Text("digin"), Double(1)));
  ASSERT_FALSE(fs.raised) << fs.error;
  EXPECT_EQ(Values(fs.Out(0)), std::vector<double>{1});
  ASSERT_EQ(Rows(fs.Out(1)), 3u);
  ASSERT_EQ(Cols(fs.Out(1)), 1u);
  EXPECT_EQ(TextOf(CellAt(fs.Out(1), 1)), "Digital In 1");
  EXPECT_EQ(Values(fs.Out(2)), std::vector<double>{1.0});
  const Result stim = Invoke(3, In(Text("fastsettle"), Text("stim"), Double(1)));
  ASSERT_FALSE(stim.raised) << stim.error;
  EXPECT_EQ(Rows(stim.Out(1)), 2u);
  EXPECT_EQ(Values(stim.Out(2)), std::vector<double>{0.5});
  // Two outputs: no duration.
  EXPECT_EQ(Invoke(2, In(Text("fastsettle"), Text("stim"), Double(1))).outputs.size(), 2u);

  // Reading without a value returns the current selection, 1-based.
  const Result adc = Invoke(1, In(Text("adc2phys"), Double(1)));
  ASSERT_FALSE(adc.raised) << adc.error;
  EXPECT_EQ(Values(adc.Out(0)), std::vector<double>{1});

  // The last front end's corner is fixed; 9999 is no electrode; each kind said once, with
  // its identifier, listing the electrodes.
  const Result corner = Invoke(1, In(Text("lowcorner"), Row({2, 9999, 500, 9998, 501, 502, 510})));
  ASSERT_FALSE(corner.raised) << corner.error;
  EXPECT_EQ(Values(corner.Out(0)), std::vector<double>{2});
  EXPECT_EQ(corner.warnings, (std::vector<std::string>{"Electrode IDs 9999, 9998 are invalid",
                                                       "The hardware filter low corner for electrodes 500-502, 510 is fixed"}));
  EXPECT_EQ(corner.warningIds, (std::vector<std::string>{"kivomex:notFound", "kivomex:fixed"}));
  // Electrode numbers must be whole; a fraction raises instead of being rounded.
  EXPECT_EQ(Invoke(1, In(Text("lowcorner"), Row({1.6}))).error,
            "electrode 1.6 is not a whole number: electrodes are numbered 1, 2, 3, ...");
  // When every electrode named is fixed there is nothing to return, and it is a warning, not an
  // error.
  const Result onlyFixed = Invoke(1, In(Text("lowcorner"), Double(500)));
  ASSERT_FALSE(onlyFixed.raised) << onlyFixed.error;
  EXPECT_EQ(onlyFixed.Out(0), nullptr);
}

TEST_F(ConfigCommands, UnansweredConfirmedWriteFails) {
  // No instrument answers here: the selection is sent, then the wait ends without an echo.
  const Result r = Invoke(0, In(Text("adc2phys"), Double(1), Double(2)));
  // With no link, the wait for the instrument's echo ends with this error, but the request itself
  // is still published.
  EXPECT_EQ(r.error, "failed to set selection");
  const std::vector<Sent> sent = SentSinceMark();
  ASSERT_EQ(sent.size(), 1u);
  // Electrode 1's selection lives on front-end module 1. The requested value 2 is sent as
  // selection 1, the 0-based index.
  EXPECT_EQ(sent[0].module, 1u);
  EXPECT_EQ(kivo::KivoComboBox(kivo::ByteView(sent[0].payload.data(), sent[0].payload.size())).selection(), 1);
}

}  // namespace

// The electrodes a front end's setting reaches beyond those named: per property written,
// listed as ranges, and nothing when every electrode of the front end was named.
TEST_F(ConfigCommands, FrontEndWideWritesNameTheOtherElectrodes) {
  // Arguments are 0-based electrode indices (written, then named), and the text is 1-based.
  // Writing electrode 0 while naming only 0 reaches electrodes 2-32 of front end 1.
  const KivoMexFcn::SettingPlaceOf adc = KivoMexFcn::PlaceOfSetting(kv::Setting::kAdcResolution);
  EXPECT_EQ(KivoMexFcn::FrontEndWideText({0}, {0}, "the ADC resolution", adc),
            "the ADC resolution is one setting per front end: the write changed more electrodes than named "
            "(front end 1: electrodes 2-32)");
  // Indices 0-31 are the whole of front end 1, so naming all of them leaves nothing to report.
  std::vector<unsigned> frontEnd1(32);
  for (unsigned e = 0; e < 32; ++e) frontEnd1[e] = e;
  EXPECT_EQ(KivoMexFcn::FrontEndWideText(frontEnd1, frontEnd1, "the ADC resolution", adc), "");
  // Two front ends written, one named whole; a property written twice counts once.
  std::vector<unsigned> named = frontEnd1;
  named.insert(named.end(), {33, 40});
  // Indices 0 and 5 share front end 1's property, which counts once and is fully named. Front end
  // 2 holds 1-based 33-64; naming indices 33 and 40 (1-based 34 and 41) leaves 33, 35-40 and
  // 42-64.
  EXPECT_EQ(KivoMexFcn::FrontEndWideText({0, 5, 33, 40}, named, "the ADC resolution", adc),
            "the ADC resolution is one setting per front end: the write changed more electrodes than named "
            "(front end 2: electrodes 33, 35-40, 42-64)");
  // A setting stored per electrode reaches no other.
  const KivoMexFcn::SettingPlaceOf own = [](unsigned e) { return KivoMexFcn::SettingPlace{static_cast<int>(e), 1}; };
  EXPECT_EQ(KivoMexFcn::FrontEndWideText({0}, {0}, "x", own), "");
  // Runs of consecutive numbers are joined, but the input is not sorted: the 4 after 10 stays on
  // its own.
  EXPECT_EQ(KivoMexFcn::RangesText({1, 2, 3, 7, 9, 10, 4}), "1-3, 7, 9-10, 4");
}
