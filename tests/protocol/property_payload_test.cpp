/*
 * Checks the builders and readers for property payloads. Each Build returns a byte vector that
 * opens with a 4-byte header (byte 0 is 1, byte 1 the type code, bytes 2..3 zero), followed by
 * fields at fixed little-endian offsets. Readers wrap a ByteView and give an empty optional, or
 * text cut short, for any field that lies past the stored length, so truncated payloads are read
 * only as far as they go. With* functions copy a stored payload and change one field, keeping
 * every other byte. BuildPropertyReport wraps a payload in a 12-byte packet header padded to whole
 * words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/KivoPayloads.h"

namespace kivo {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps a vector, or only its first len bytes, to imitate a stored payload of a given length.
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }
ByteView View(const Bytes& b, size_t len) { return ByteView(b.data(), len); }

// Little-endian encoders for expected bytes: Le16(0x0106) gives {0x06, 0x01}.
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Takes the float's bit pattern through memcpy, then encodes it like any 32-bit word.
Bytes LeF(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return Le32(u);
}
// The caller must keep off + len within b, since the iterators are not checked.
Bytes Slice(const Bytes& b, size_t off, size_t len) {
  return Bytes(b.begin() + off, b.begin() + off + len);
}
// Checks the half-open range [from, to); an empty range yields true.
bool AllZero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// ---- Natural lengths and headers of everything built from zero ----

TEST(PropertyBuilders, NaturalLengthsAndHeaders) {
  const uint16_t words[3] = {1, 2, 3};
  const float values[2] = {-1.5f, 2.5f};
  KivoSosFilterDesc::Fields sos0, sos6;
  // Six sections, each four floats of 4 bytes, so 16 bytes per section.
  sos6.sections.assign(6, SosSection{1, 2, 3, 4});
  KivoErrorMessage::Fields err;
  err.text = "abcde";
  struct Case {
    const char* name;
    Bytes bytes;
    size_t length;
    uint8_t type;
  };
  // Lengths follow the field layouts. WordArray is 16 bytes plus 2 per word (n = 3 gives 22), and
  // FloatArray is 20 plus 4 per value (n = 2 gives 28). SosFilterDesc is 152 bytes with no
  // sections and 272 with six.
  const Case cases[] = {
      {"Bool", KivoBool::Build(true), 8, 3},
      {"Int", KivoInt::Build(7), 20, 4},
      {"Float", KivoFloat::Build(1.0f), 20, 5},
      {"ComboBox", KivoComboBox::Build(1, 40, 3), 140, 7},
      {"ComboBoxItem", KivoComboBoxItem::Build(60, "High pass"), 140, 23},
      {"WordArray n=0", KivoWordArray::Build(nullptr, 0), 16, 24},
      {"WordArray n=3", KivoWordArray::Build(words, 3), 22, 24},
      {"FloatArray n=2", KivoFloatArray::Build(values, 2), 28, 29},
      {"SosFilterDesc S=0", KivoSosFilterDesc::Build(sos0), 152, 26},
      {"SosFilterDesc S=6", KivoSosFilterDesc::Build(sos6), 272, 26},
      {"RecordingTrialDescriptor", KivoRecordingTrialDescriptor::Build({}), 874, 21},
      {"ModuleDesc", KivoModuleDesc::Build({}), 344, 9},
      {"ProcessorDesc", KivoProcessorDesc::Build(4, "Tavu", "S1234"), 272, 12},
      {"PropertyBlockDesc", KivoPropertyBlockDesc::Build(18, 5, 10, "Streams"), 28, 1},
      {"ModuleScopePropertyDesc", KivoModuleScopePropertyDesc::Build(3, 9, "Stim Enable"), 24, 2},
      {"PhysicalChannelDesc", KivoPhysicalChannelDesc::Build({}), 36, 14},
      {"SignalDesc", KivoSignalDesc::Build(1, 2), 12, 17},
      {"OutputStreamDesc", KivoOutputStreamDesc::Build({}), 152, 18},
      {"ErrorMessage L=5", KivoErrorMessage::Build(err), 28, 0},
      {"TransceiverCommand", TransceiverCommandProperty::Build(5, words, 3), 72, 32},
  };
  for (const Case& c : cases) {
    // Every payload starts with 1, then its type code, then two zero bytes. The ASSERT keeps the
    // header reads inside short vectors.
    EXPECT_EQ(c.bytes.size(), c.length) << c.name;
    ASSERT_GE(c.bytes.size(), 4u) << c.name;
    EXPECT_EQ(c.bytes[0], 1) << c.name;
    EXPECT_EQ(c.bytes[1], c.type) << c.name;
    EXPECT_EQ(c.bytes[2], 0) << c.name;
    EXPECT_EQ(c.bytes[3], 0) << c.name;
  }
}

TEST(PropertyBuilders, PacketSizeRule) {
  // 138-byte property -> 150 bytes -> 38 words; trial descriptor write 222 words.
  const struct {
    size_t payload;
    uint32_t words;
  } cases[] = {{0, 3}, {1, 4}, {8, 5}, {138, 38}, {140, 38}, {874, 222}, {16 + 4 * 248, 255}};
  for (const auto& c : cases) EXPECT_EQ(PacketWords(c.payload), c.words) << c.payload;

  const Bytes desc = KivoRecordingTrialDescriptor::Build({});
  // The 874-byte descriptor plus the 12-byte header is 886 bytes, padded to 888 = 222 words.
  const Bytes packet = BuildPropertyReport(0, 0x7FFF, 1, View(desc));
  ASSERT_EQ(packet.size(), 888u);
  EXPECT_EQ(packet[0], 222);
  EXPECT_TRUE(AllZero(packet, 886, 888));  // padding
  // Nothing beyond 255 words is ever built.
  const Bytes tooLong(1009, 0);
  EXPECT_TRUE(BuildPropertyReport(1, 1, 0, View(tooLong)).empty());
}

// ---- Golden bytes at the protocol's offsets ----

TEST(PropertyBuilders, GoldenFieldBytes) {
  // Each Fields struct gets distinct values, so a field written at the wrong offset or width shows
  // up in the byte comparisons below.
  KivoModuleDesc::Fields md;
  md.moduleNumberPlusOne = 4;
  md.locationCode = 0x0106;
  md.kind = 6;
  md.blockBound = 9;
  md.propertyCount = 300;
  md.label = "stim front end";
  md.version = "7.0.1";
  md.frontEndVersion = "FE 2.3";
  const Bytes module = KivoModuleDesc::Build(md);

  KivoOutputStreamDesc::Fields os;
  os.streamType = 8;
  os.samplePeriod = 15;
  os.firstSignalId = 0x1234;
  os.channelCount = 32;
  os.conversionFactor = 0.25f;
  os.label = "high resolution";
  os.shortName = "hi-res";
  os.flags = 0x0008;
  const Bytes stream = KivoOutputStreamDesc::Build(os);

  KivoPhysicalChannelDesc::Fields pc;
  pc.port = 2;
  pc.frontEnd = 3;
  pc.channel = 17;
  pc.statusFactor = 0.5f;
  pc.label = "ain 1";
  const Bytes chan = KivoPhysicalChannelDesc::Build(pc);

  KivoRecordingTrialDescriptor::Fields rt;
  rt.autoStopTime = 0x01020304;
  rt.autoIncrement = 1;
  rt.incrementNumber = 9;
  rt.status = 2;
  rt.startWord = 0xAABBCCDD;
  rt.fileNameBase = "C:/data/trial";
  const Bytes trial = KivoRecordingTrialDescriptor::Build(rt);

  KivoErrorMessage::Fields em;
  em.level = 6;
  em.number = 0x0A0B;
  em.origin1 = 1;
  em.origin2 = 2;
  em.origin3 = 3;
  em.text = "hot";
  const Bytes err = KivoErrorMessage::Build(em);

  const Bytes combo = KivoComboBox::Build(2, 0x0102, 5);
  const Bytes item = KivoComboBoxItem::Build(0x0304, "Butterworth");
  const Bytes block = KivoPropertyBlockDesc::Build(14, 32, 0x0506, "Chans");
  const Bytes scope = KivoModuleScopePropertyDesc::Build(24, 0x0708, "Stim Calibration", 6);
  const Bytes signal = KivoSignalDesc::Build(0x0910, 0x1112);
  const Bytes proc = KivoProcessorDesc::Build(35, "Tolva", "SN-9");
  const Bytes dig = KivoInt::Build(0x1F011234);
  const Bytes fl = KivoFloat::Build(1.5f, -2.0f, 8.0f);

  struct Case {
    const char* name;
    const Bytes& bytes;
    size_t offset;
    Bytes expected;
  };
  // Each case names a payload, an offset and the bytes expected there. Numbers are least
  // significant byte first, and texts end in a NUL where room remains. For example, the combo box
  // has its first item 0x0102 at 8..9 and count 5 at 10..11, and the block descriptor has type 14
  // at byte 5, count 32 at 6..7 and first id 0x0506 at 8..9.
  const Case cases[] = {
      {"module number+1", module, 4, {4}},
      {"module location", module, 6, Le16(0x0106)},
      {"module kind", module, 10, Le16(6)},
      {"module block bound", module, 12, Le16(9)},
      {"module property count", module, 14, Le16(300)},
      {"module label", module, 152, {'s', 't', 'i', 'm', ' ', 'f', 'r', 'o', 'n', 't', ' ', 'e', 'n', 'd', 0}},
      {"module version", module, 280, {'7', '.', '0', '.', '1', 0}},
      {"module fe version", module, 296, {'F', 'E', ' ', '2', '.', '3', 0}},
      {"stream flags", stream, 2, Le16(8)},
      {"stream type+period", stream, 4, {8, 15}},
      {"stream first signal", stream, 6, Le16(0x1234)},
      {"stream channels", stream, 8, Le16(32)},
      {"stream factor", stream, 12, LeF(0.25f)},
      {"stream label", stream, 20, {'h', 'i', 'g', 'h'}},
      {"stream short name", stream, 148, {'h', 'i', '-', 'r', 'e', 's', 0, 0}},
      {"channel port/front end", chan, 5, {2, 3}},
      {"channel number", chan, 8, Le16(17)},
      {"channel status factor", chan, 20, LeF(0.5f)},
      {"channel label", chan, 32, {'a', 'i', 'n', ' ', '1', 0}},
      {"trial stop time", trial, 16, Le32(0x01020304)},
      {"trial auto increment", trial, 32, Le32(1)},
      {"trial increment number", trial, 36, Le32(9)},
      {"trial status", trial, 50, Le32(2)},
      {"trial start word", trial, 62, Le32(0xAABBCCDD)},
      {"trial file base", trial, 106, {'C', ':', '/', 'd'}},
      {"error level", err, 4, Le32(6)},
      {"error number", err, 8, Le32(0x0A0B)},
      {"error origins", err, 12, {0, 1, 2, 3}},
      {"error length+text", err, 18, {3, 0, 'h', 'o', 't', 0}},
      {"combo selection", combo, 4, {2, 0, 0, 0}},
      {"combo first item+count", combo, 8, {2, 1, 5, 0}},
      {"item associated id", item, 4, {0, 0, 4, 3}},
      {"item label", item, 12, {'B', 'u', 't'}},
      {"block type/count/first", block, 4, {0, 14, 32, 0, 6, 5}},
      {"block name", block, 20, {'C', 'h', 'a', 'n', 's', 0, 0, 0}},
      {"scope type/count/id", scope, 4, {0, 24, 6, 0, 8, 7}},
      {"scope name", scope, 12, {'S', 't', 'i', 'm', ' '}},
      {"signal ids", signal, 4, {0x10, 0x09, 0, 0, 0x12, 0x11, 0, 0}},
      {"processor modules", proc, 6, Le16(35)},
      {"processor model", proc, 136, {'T', 'o', 'l', 'v', 'a', 0}},
      {"processor serial", proc, 264, {'S', 'N', '-', '9', 0, 0, 0, 0}},
      {"digital output word", dig, 4, {0x34, 0x12, 0x01, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"float value/min/max", fl, 4, [] {
         // The value, minimum and maximum follow one another as floats from offset 4.
         Bytes b = LeF(1.5f), m = LeF(-2.0f), x = LeF(8.0f);
         b.insert(b.end(), m.begin(), m.end());
         b.insert(b.end(), x.begin(), x.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // Stops Slice from reading past a payload shorter than the expected bytes.
    ASSERT_LE(c.offset + c.expected.size(), c.bytes.size()) << c.name;
    EXPECT_EQ(Slice(c.bytes, c.offset, c.expected.size()), c.expected) << c.name;
  }
}

TEST(PropertyBuilders, BoolIsExactlyEightBytes) {
  // True and false differ only in byte 4.
  EXPECT_EQ(KivoBool::Build(true), (Bytes{0x01, 0x03, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(KivoBool::Build(false), (Bytes{0x01, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST(PropertyBuilders, ArraysCountTwiceAndCarryWords) {
  const uint32_t control[2] = {0x10000000, 0xA1B2C3D4};
  // Each 32-bit word is split into two 16-bit words, low half first, so the count at 4..5 and
  // again at 6..7 is 4. The four given fields sit at 8..15 and the words follow from 16.
  const Bytes wa = KivoWordArray::BuildFromWords32(control, 2, {11, 12, 13, 14});
  ASSERT_EQ(wa.size(), 16u + 8u);
  EXPECT_EQ(Slice(wa, 4, 12), (Bytes{4, 0, 4, 0, 11, 0, 12, 0, 13, 0, 14, 0}));
  EXPECT_EQ(Slice(wa, 16, 8), (Bytes{0, 0, 0, 0x10, 0xD4, 0xC3, 0xB2, 0xA1}));
  const KivoWordArray v(View(wa));
  // word32(1) rejoins the two halves. word(3) is the high half of 0xA1B2C3D4, stored as D4 C3 B2
  // A1.
  EXPECT_EQ(v.word32(1), 0xA1B2C3D4u);
  EXPECT_EQ(v.word(3), 0xA1B2);
  // Four 16-bit words allow indices 0..3 only, and two 32-bit words allow 0..1 only.
  EXPECT_FALSE(v.word(4).has_value());
  EXPECT_FALSE(v.word32(2).has_value());
  EXPECT_EQ(v.field(2), 13);

  // The count 2 appears twice at 4..7, bytes 8..19 stay zero, and the values start at 20.
  const Bytes fa = KivoFloatArray::Build({-100.0f, 100.0f});
  EXPECT_EQ(Slice(fa, 4, 4), (Bytes{2, 0, 2, 0}));
  EXPECT_TRUE(AllZero(fa, 8, 20));
  Bytes values = LeF(-100.0f);
  const Bytes hundred = LeF(100.0f);
  values.insert(values.end(), hundred.begin(), hundred.end());
  EXPECT_EQ(Slice(fa, 20, 8), values);
}

// ---- Filter descriptors and section matrices ----

TEST(SosFilterDesc, SectionsFillTheirBytesAndLeaveAZeroTail) {
  KivoSosFilterDesc::Fields f;
  f.label = "custom";
  f.centerFrequency = 1000;
  f.lowOrder = 4;
  // Section j holds {j + 1, j / 2, -0.5, 0.25}. Sections are stored from offset 152, 16 bytes
  // each.
  for (int j = 0; j < 6; ++j) f.sections.push_back({float(j + 1), float(j) / 2, -0.5f, 0.25f});
  const Bytes b = KivoSosFilterDesc::Build(f);
  ASSERT_EQ(b.size(), 272u);
  EXPECT_EQ(b[150], 6);  // maximum sections of a custom filter
  EXPECT_EQ(b[151], 6);
  EXPECT_EQ(Slice(b, 152 + 16 * 5, 4), LeF(6.0f));  // b0 of the last section
  EXPECT_EQ(Slice(b, 152 + 16 * 5 + 12, 4), LeF(0.25f));
  // Six sections end at 152 + 96 = 248. The rest, up to the 272-byte length, stays zero.
  EXPECT_TRUE(AllZero(b, 248, 272));
  const KivoSosFilterDesc v(View(b));
  // Reading back yields the same sections, label and low order that were built.
  EXPECT_EQ(v.Sections(), f.sections);
  EXPECT_EQ(v.label(), "custom");
  EXPECT_EQ(v.lowOrder(), 4);

  KivoSosFilterDesc::Fields none;
  // With no sections the payload stops at 152 bytes and the count byte at 151 is 0.
  const Bytes b0 = KivoSosFilterDesc::Build(none);
  ASSERT_EQ(b0.size(), 152u);
  EXPECT_EQ(b0[151], 0);
  EXPECT_TRUE(KivoSosFilterDesc(View(b0)).Sections().empty());
}

TEST(SosFilterDesc, MatrixConversionBothWays) {
  // Two sections, column-major as MATLAB holds an n x 6 matrix: b2 and a0 are not read.
  const double colMajor[12] = {1, 5,  2, 6,  99, 99,  99, 99,  3, 7,  4, 8};
  // Column-major order puts row r, column c at c * 2 + r. Section 0 therefore takes entries 0, 2,
  // 8, 10 and section 1 takes entries 1, 3, 9, 11, skipping the 99s of columns 2 and 3.
  const auto sections = SosSectionsFromMatrix(colMajor, 2, MatrixOrder::ColumnMajor);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], (SosSection{1, 2, 3, 4}));
  EXPECT_EQ(sections[1], (SosSection{5, 6, 7, 8}));
  const auto rows = SosSectionsToMatrix(sections, MatrixOrder::RowMajor);
  // Writing a matrix fills columns 2 and 3 with 1, so each row reads col0, col1, 1, 1, col4, col5.
  EXPECT_EQ(rows, (std::vector<double>{1, 2, 1, 1, 3, 4, 5, 6, 5, 1, 7, 8}));
  const auto back = SosSectionsFromMatrix(rows.data(), 2, MatrixOrder::RowMajor);
  // Reading the row-major matrix back yields the original sections.
  EXPECT_EQ(back, sections);
  const auto cols = SosSectionsToMatrix(sections, MatrixOrder::ColumnMajor);
  EXPECT_EQ(cols, (std::vector<double>{1, 5, 2, 6, 1, 5, 1, 1, 3, 7, 4, 8}));
}

TEST(SosFilterDesc, SectionsPastTheStoredLengthAreNotRead) {
  KivoSosFilterDesc::Fields f;
  f.sections.assign(3, SosSection{1, 1, 1, 1});
  const Bytes b = KivoSosFilterDesc::Build(f);
  // Claims 3 sections, stores 1.5 of them.
  const KivoSosFilterDesc v(View(b, 152 + 24));
  // Only whole sections inside the stored bytes are returned, whatever count the payload claims.
  EXPECT_EQ(v.Sections().size(), 1u);
  EXPECT_FALSE(v.section(1).has_value());
}

// ---- Copy-modify-write ----

TEST(CopyModifyWrite, SelectionKeepsEveryOtherByte) {
  Bytes stored(140);
  // The pattern gives neighbouring bytes different values, so any change outside the selection
  // would show.
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint8_t(0xA0 ^ (i * 7));
  stored[0] = 1;
  stored[1] = 7;
  // The selection at 4..5 is overwritten with 0x0203, least significant byte first.
  const auto copy = KivoComboBox::WithSelection(View(stored), 0x0203);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), 140u);
  EXPECT_EQ(Slice(*copy, 4, 2), (Bytes{0x03, 0x02}));
  EXPECT_EQ(Slice(*copy, 0, 4), Slice(stored, 0, 4));
  EXPECT_EQ(Slice(*copy, 6, 2), Slice(stored, 6, 2));
  EXPECT_EQ(Slice(*copy, 12, 128), Slice(stored, 12, 128));
  EXPECT_EQ(Slice(*copy, 8, 4), Slice(stored, 8, 4));
  // A stored copy longer than the natural length keeps its length; too short gives nothing.
  stored.resize(148, 0xEE);
  EXPECT_EQ(KivoComboBox::WithSelection(View(stored), 1)->size(), 148u);
  // Five bytes cannot hold the 2-byte selection at offset 4, so no copy is made.
  EXPECT_FALSE(KivoComboBox::WithSelection(View(stored, 5), 1).has_value());
}

TEST(CopyModifyWrite, ScalarsAndTrialDescriptorChangeOneField) {
  Bytes dur = KivoFloat::Build(1.0f, 0.5f, 9.0f);
  dur[17] = 0x5A;  // a byte not interpreted
  // Only the value at 4..7 is rewritten. The minimum, maximum and the odd byte 17 keep their
  // stored contents.
  const auto d = KivoFloat::WithValue(View(dur), 2.0f);
  ASSERT_TRUE(d.has_value());
  Bytes expect = dur;
  const Bytes two = LeF(2.0f);
  std::copy(two.begin(), two.end(), expect.begin() + 4);
  EXPECT_EQ(*d, expect);

  Bytes trial(874);
  for (size_t i = 0; i < trial.size(); ++i) trial[i] = uint8_t(i * 13 + 1);
  trial[1] = 21;
  // The start request writes 5 into the status at 50..53 and 0 into the start word at 62..65, and
  // leaves every other byte alone.
  const auto start = KivoRecordingTrialDescriptor::WithStartRequest(View(trial));
  ASSERT_TRUE(start.has_value());
  Bytes want = trial;
  std::memcpy(&want[50], Le32(5).data(), 4);
  std::memcpy(&want[62], Le32(0).data(), 4);
  EXPECT_EQ(*start, want);

  const std::string longName(600, 'x');
  // The 600-character name is cut to the limit of 511 bytes at offset 106. Bytes 617..873 are
  // zeroed over the pattern, and the first 106 bytes stay untouched.
  const auto named = KivoRecordingTrialDescriptor::WithFileNameBase(View(trial), longName, 511);
  ASSERT_TRUE(named.has_value());
  const KivoRecordingTrialDescriptor nv(View(*named));
  EXPECT_EQ(nv.fileNameBase(), std::string(511, 'x'));
  EXPECT_TRUE(AllZero(*named, 106 + 511, 874));
  EXPECT_EQ(Slice(*named, 0, 106), Slice(trial, 0, 106));
}

// ---- Readers: fields past the stored length and texts ----

TEST(PropertyReaders, FieldsPastTheStoredLengthAreNotAvailable) {
  const Bytes combo = KivoComboBox::Build(1, 40, 3);
  const Bytes stream = KivoOutputStreamDesc::Build({});
  const Bytes module = KivoModuleDesc::Build({});
  const Bytes trial = KivoRecordingTrialDescriptor::Build({});
  const Bytes floats = KivoFloatArray::Build({1.0f, 2.0f, 3.0f});
  const Bytes err = KivoErrorMessage::Build({});
  struct Case {
    const char* name;
    std::function<bool()> present;
    bool expected;
  };
  // A field counts only when all its bytes lie inside the view. The combo count at 10..11 fits in
  // 12 bytes but not 11, the stream factor at 12..15 needs 16, the module property count at 14..15
  // needs 16, and the trial status at 50..53 needs 54.
  const Case cases[] = {
      {"combo count in 12 bytes", [&] { return KivoComboBox(View(combo, 12)).itemCount().has_value(); }, true},
      {"combo count in 11 bytes", [&] { return KivoComboBox(View(combo, 11)).itemCount().has_value(); }, false},
      {"combo item id in 11 bytes", [&] { return KivoComboBox(View(combo, 11)).ItemId(0).has_value(); }, false},
      {"combo item past count", [&] { return KivoComboBox(View(combo)).ItemId(3).has_value(); }, false},
      {"stream factor in 15 bytes", [&] { return KivoOutputStreamDesc(View(stream, 15)).conversionFactor().has_value(); }, false},
      {"stream channels in 10 bytes", [&] { return KivoOutputStreamDesc(View(stream, 10)).channelCount().has_value(); }, true},
      {"module N in 15 bytes", [&] { return KivoModuleDesc(View(module, 15)).propertyCount().has_value(); }, false},
      {"trial status in 53 bytes", [&] { return KivoRecordingTrialDescriptor(View(trial, 53)).status().has_value(); }, false},
      {"float 3rd value in 31 bytes", [&] { return KivoFloatArray(View(floats, 31)).value(2).has_value(); }, false},
      {"float 2nd value in 31 bytes", [&] { return KivoFloatArray(View(floats, 31)).value(1).has_value(); }, true},
      {"error length in 19 bytes", [&] { return KivoErrorMessage(View(err, 19)).textLength().has_value(); }, false},
      {"type of an empty payload", [&] { return KivoProperty(ByteView()).type().has_value(); }, false},
      {"bool value of a bare header", [&] { return KivoBool(View(KivoBool::Build(true), 4)).value().has_value(); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.present(), c.expected) << c.name;
  // Thirty-one bytes minus the 20 before the values leave 11 bytes, which is two whole floats.
  EXPECT_EQ(KivoFloatArray(View(floats, 31)).AvailableValues(), 2u);
  // An empty view has no type and counts as blank.
  EXPECT_TRUE(KivoProperty(ByteView()).IsBlank());
}

TEST(PropertyReaders, TextsEndAtFieldPayloadEndOrNul) {
  Bytes item = KivoComboBoxItem::Build(0, "");
  // The field at 12 is filled completely, leaving no terminating NUL.
  std::memset(&item[12], 'L', 128);  // no NUL inside the 128-byte field
  // One byte past the 140-byte natural length, so an unclipped label would run into it.
  item.push_back('Z');
  Bytes scope = KivoModuleScopePropertyDesc::Build(3, 1, "Stim Enable");
  Bytes open = scope;
  open.resize(12 + 4);  // the name runs past the stored length
  Bytes proc = KivoProcessorDesc::Build(1, "Tolva X", "");
  // The serial field starts at 264 and runs to the payload end with no NUL.
  for (size_t i = 264; i < proc.size(); ++i) proc[i] = '7';  // serial without NUL
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // Text ends at the first NUL, at the end of its field (128 bytes for a combo label) or at the
  // end of the stored bytes, whichever comes first. Twenty stored bytes leave 8 label bytes after
  // offset 12.
  const Case cases[] = {
      {"label clipped to its field", KivoComboBoxItem(View(item)).label(), std::string(128, 'L')},
      {"label clipped to the payload", KivoComboBoxItem(View(item, 20)).label(), std::string(8, 'L')},
      {"label absent", KivoComboBoxItem(View(item, 12)).label(), ""},
      {"name ends at NUL", KivoModuleScopePropertyDesc(View(scope)).name(), "Stim Enable"},
      {"name ends at payload", KivoModuleScopePropertyDesc(View(open)).name(), "Stim"},
      {"model name", KivoProcessorDesc(View(proc)).modelName(), "Tolva X"},
      {"serial to payload end", KivoProcessorDesc(View(proc)).serialNumber(), std::string(proc.size() - 264, '7')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(PropertyReaders, ErrorMessageLevelAndClippedText) {
  KivoErrorMessage::Fields f;
  f.level = 7;
  f.number = 42;
  f.origin2 = 9;
  f.text = "temperature high";
  Bytes b = KivoErrorMessage::Build(f);
  const KivoErrorMessage m(View(b));
  // Level 7 counts as an error, while 0, 5 and 8 below do not.
  EXPECT_EQ(m.IsError(), true);
  EXPECT_EQ(m.number(), 42u);
  EXPECT_EQ(m.origin2(), 9);
  EXPECT_EQ(m.text(), "temperature high");
  // L claims more than is stored: the text stops at the payload end.
  b[18] = 200;
  // Twenty-four stored bytes leave 4 text bytes after offset 20, despite L = 200.
  EXPECT_EQ(KivoErrorMessage(View(b, 24)).text(), "temp");
  for (uint32_t level : {0u, 5u, 8u}) {
    b[4] = uint8_t(level);
    EXPECT_EQ(KivoErrorMessage(View(b)).IsError(), false) << level;
  }
}

TEST(PropertyReaders, ErrorMessageTextBytes) {
  // Payload of L = 6, "ab\0cd" and one more NUL, padded to 28 bytes.
  const Bytes b = {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0,
                   'a', 'b', 0, 'c', 'd', 0, 0xEE, 0xEE};
  // Copies a ByteView's range into a vector so it can be compared.
  const auto asBytes = [](ByteView v) { return Bytes(v.data(), v.data() + v.size()); };
  const struct {
    const char* name;
    size_t stored;
    Bytes text;
  } cases[] = {
      {"exactly L bytes, NULs kept", 28, {'a', 'b', 0, 'c', 'd', 0}},
      {"cut at the payload end", 23, {'a', 'b', 0}},
      {"no text byte stored", 20, {}},
      {"no length field", 19, {}},
  };
  // The text is min(L, stored - 20) raw bytes with NULs kept. It is empty when no text byte is
  // stored or the length field at 18..19 is cut.
  for (const auto& c : cases)
    EXPECT_EQ(asBytes(KivoErrorMessage(View(b, c.stored)).textBytes()), c.text) << c.name;
  // text() stops at the first NUL, so "ab" comes back, while textBytes keeps all six bytes.
  EXPECT_EQ(KivoErrorMessage(View(b)).text(), "ab");
}

// Only bits 0x04 and 0x08 matter. A stream is not offered when either is set, and a channel is
// excluded only when 0x04 is set. 0xFFF3 sets every other bit and changes nothing.
TEST(PropertyReaders, FlagBits) {
  KivoOutputStreamDesc::Fields os;
  KivoPhysicalChannelDesc::Fields pc;
  const struct {
    uint16_t flags;
    bool notOffered;
    bool excluded;
  } cases[] = {{0, false, false}, {1, false, false}, {2, false, false}, {4, true, true},
               {8, true, false},  {0x0C, true, true}, {0xFFF3, false, false}};
  for (const auto& c : cases) {
    os.flags = pc.flags = c.flags;
    const Bytes s = KivoOutputStreamDesc::Build(os);
    const Bytes p = KivoPhysicalChannelDesc::Build(pc);
    EXPECT_EQ(KivoOutputStreamDesc(View(s)).NotOffered(), c.notOffered) << c.flags;
    EXPECT_EQ(KivoPhysicalChannelDesc(View(p)).Excluded(), c.excluded) << c.flags;
  }
}

// ---- Enumerations and texts ----

TEST(Texts, TypesStreamsRunStatesAndRecordingStatus) {
  struct Case {
    const char* got;
    const char* expected;
  };
  // Out-of-range codes get a fixed fallback: "INVALID TYPE" for property types and "Invalid" for
  // stream types. The run-state lookups return their own invalid-ID texts.
  const Case cases[] = {
      {KivoTypeText(0), "INVALID TYPE"},
      {KivoTypeText(3), "KivoBool"},
      {KivoTypeText(26), "KivoSosFilterDesc"},
      {KivoTypeText(30), "KivoIntArray"},
      {KivoTypeText(31), "INVALID TYPE"},
      {KivoTypeText(200), "INVALID TYPE"},
      {KivoStreamTypeText(0), "Invalid"},
      {KivoStreamTypeText(2), "Spike"},
      {KivoStreamTypeText(5), "Multi-Part"},
      {KivoStreamTypeText(6), "Nev Legacy"},
      {KivoStreamTypeText(8), "Float"},
      {KivoStreamTypeText(9), "Invalid"},
      {KivoChannelTypeText(2), "Digital"},
      {KivoModuleRunStateText(4), "Shutting Down"},
      {KivoModuleRunStateText(8), "Invalid Module ID"},
      {KivoProcessorRunStateText(2), "Running"},
      {KivoProcessorRunStateText(8), "Invalid Processor ID"},
      {KivoModuleKindText(2), "Micro Electrodes"},
      {KivoModuleKindText(7), "Surface Electrodes"},
      {KivoRecordingStatusText(1), "stopped"},
      {KivoRecordingStatusText(4), "stop requested"},
      {KivoRecordingStatusText(7), "unpause requested"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.expected);
  // Recording status text has no fallback. 0, 8 and 0xFFFFFFFF give nullptr, both directly and
  // through StatusText on a built descriptor.
  for (uint32_t invalid : {0u, 8u, 0xFFFFFFFFu}) {
    EXPECT_EQ(KivoRecordingStatusText(invalid), nullptr) << invalid;
    KivoRecordingTrialDescriptor::Fields f;
    f.status = invalid;
    const Bytes b = KivoRecordingTrialDescriptor::Build(f);
    EXPECT_EQ(KivoRecordingTrialDescriptor(View(b)).StatusText(), nullptr) << invalid;
  }
}

TEST(ConfigPacket, ReportCarriesTheAddressAndTypedProperty) {
  const Bytes payload = KivoComboBox::Build(1, 2, 3);  // 138..140 bytes -> 38 words
  const Bytes p = BuildPropertyReport(5, 77, 1234, View(payload));
  ASSERT_EQ(p.size(), 152u);
  // The first argument appears at byte 2 and again at byte 9, the id 77 at 10..11, and the time
  // 1234 = 0x04D2 at 4..7.
  EXPECT_EQ(Slice(p, 0, 12), (Bytes{38, 1, 5, 0, 0xD2, 0x04, 0, 0, 1, 5, 77, 0}));
  const KivoConfigPacket cp(p.data(), p.size());
  EXPECT_TRUE(cp.IsConfig());
  // The type and item count are read from the payload that follows the 12-byte header.
  EXPECT_EQ(cp.propertyType(), 7);
  EXPECT_EQ(KivoComboBox(cp.Payload()).itemCount(), 3);
}

}  // namespace
}  // namespace kivo
