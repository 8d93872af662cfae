// The packets the request client builds, read back from the configuration ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "client/KivoClient.h"
#include "client/StimSeqManager.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoSosFilterDesc.h"
#include "network/ConfigBuffer.h"
#include "network/NetworkState.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The ByteView points into the vector's storage, so the vector must outlive every view made from
// it and must not be resized while one is in use.
kivo::ByteView View(const Bytes& b) { return kivo::ByteView(b.data(), b.size()); }

// Gives n 16-bit values for a word array; only the count matters here, since it is used to go past
// what one packet can carry.
std::vector<uint16_t> Bytes16(size_t n) { return std::vector<uint16_t>(n, 0x5A5A); }

// Builds the 12-byte header: byte 0 is the packet length in 32-bit words, bytes 1-3 are zero,
// bytes 4-7 are the time little-endian, then processor, module, and the id little-endian. For
// example, Header(3, 0, 1, 7, 0xFFFF) gives {3,0,0,0, 0,0,0,0, 1,7,0xFF,0xFF}.
Bytes Header(uint8_t size, uint32_t time, uint8_t processor, uint8_t module, uint16_t id) {
  return {size, 0, 0, 0, static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time >> 16),
          static_cast<uint8_t>(time >> 24), processor, module, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
}

// Takes `a` by value, so the caller's vector is left unchanged and the joined copy is returned.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the lowest byte first: Le32(2) is {2,0,0,0} and Le32(0xFFFFFFFE) is
// {0xFE,0xFF,0xFF,0xFF}.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// A stimulation packet as the instrument expects it: n words after a 16-byte word-array head
// whose counts (bytes 4-7 of the payload) are 2n; the rest of the head zero.
Bytes StimPacket(uint8_t module, uint16_t property, const std::vector<uint32_t>& words) {
  // The head counts the payload in 16-bit units, two per word. For 248 words that is 496, so lo =
  // 0xF0 and hi = 0x01.
  const uint8_t lo = static_cast<uint8_t>(2 * words.size()), hi = static_cast<uint8_t>(2 * words.size() >> 8);
  // The size byte is 7 words (a 12-byte header plus a 16-byte head) plus one word per stimulation
  // word. So 248 words give 255, the largest a uint8_t holds.
  Bytes p = Cat(Header(static_cast<uint8_t>(words.size() + 7), 0, 1, module, property),
                {0, 0, 0, 0, lo, hi, lo, hi, 0, 0, 0, 0, 0, 0, 0, 0});
  for (const uint32_t w : words) p = Cat(p, Le32(w));
  return p;
}

class ClientRequests : public ::testing::Test {
 protected:
  // Every test starts on the UDP link; the refusal test switches the network itself for each case.
  void SetUp() override { client.SetNetwork(kUDPNetwork); }
  // The bytes published since `from`, as the sender would see them (no wrap in these tests).
  std::vector<uint8_t> PublishedSince(uint64_t from) const {
    // Committed() marks the end of what the sender may read; bytes that are only reserved are not
    // included.
    const uint64_t to = client.Ring().Committed();
    const uint8_t* data = client.Ring().Data();
    const uint64_t cap = client.Ring().Capacity();
    // Both ends are taken modulo the capacity from `from` alone, which holds only while the
    // published span does not cross the ring's end.
    return std::vector<uint8_t>(data + from % cap, data + from % cap + (to - from));
  }
  // Published bytes cut into packets by their size bytes.
  std::vector<Bytes> PacketsSince(uint64_t from) const {
    const Bytes all = PublishedSince(from);
    std::vector<Bytes> packets;
    // Steps by the size byte times 4. The loop stops at a zero size byte or when fewer than 4
    // bytes remain, and a packet claiming more than was published is cut short.
    for (size_t at = 0; at + 4 <= all.size() && all[at] > 0; at += all[at] * 4u)
      packets.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + all[at] * 4u));
    return packets;
  }
  KivoClient client;  // with a configuration ring of its own
};

TEST_F(ClientRequests, PropertyRequestsAreBareHeadersInCallOrder) {
  client.RequestProperty(1, 7, 0xFFFF);
  client.RequestProperty(255, 0, 0);
  // Both requests are 3-word bare headers with time 0. A property id of 0xFFFF comes out as 0xFF
  // 0xFF, and processor 255 with module 0 and id 0 comes out as-is.
  const std::vector<uint8_t> expected = {0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x07, 0xFF, 0xFF,
                                         0x03, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x00};
  EXPECT_EQ(PublishedSince(0), expected);
}

TEST_F(ClientRequests, TrialDescriptorRequestAndWrite) {
  // A null descriptor asks for the trial descriptor instead of writing one. The request's header
  // carries time 1, processor 150 and id 0x7FFF; the operator id 130 does not appear in these 12
  // bytes.
  EXPECT_EQ(client.SendTrialDesc(nullptr, 130), 1);
  const std::vector<uint8_t> request = {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x96, 0x00, 0xFF, 0x7F};
  EXPECT_EQ(PublishedSince(0), request);

  std::vector<uint8_t> descriptor(KivoClient::kTrialDescBytes);
  // The i * 7 + 1 pattern (mod 256) makes any shift or truncation of the copied descriptor show up
  // in the comparison at offset 12.
  for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint64_t before = client.Ring().Committed();
  EXPECT_EQ(client.SendTrialDesc(descriptor.data(), 254), 1);
  const std::vector<uint8_t> write = PublishedSince(before);
  // 888 bytes is 222 words, the size byte checked next. Processor 150 and id 0x7FFF match the
  // request, even though operator 254 is used here instead of 130.
  ASSERT_EQ(write.size(), 888u);
  EXPECT_EQ(write[0], 222);
  EXPECT_EQ(write[4], 1);
  EXPECT_EQ(write[8], 150);
  EXPECT_EQ(write[10], 0xFF);
  EXPECT_EQ(write[11], 0x7F);
  EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), write.begin() + 12));
}

TEST_F(ClientRequests, TrialDescriptorRefusals) {
  std::vector<uint8_t> descriptor(KivoClient::kTrialDescBytes);
  struct Case {
    unsigned operatorId;
    int network;
  };
  // Operator ids outside 128..254, and no UDP link (the TCP operator connections are not here).
  for (const Case c : {Case{100, kUDPNetwork}, Case{127, kUDPNetwork}, Case{255, kUDPNetwork},
                       Case{130, kNoNetwork}, Case{130, kTCPNetwork}}) {
    client.SetNetwork(c.network);
    EXPECT_EQ(client.SendTrialDesc(descriptor.data(), c.operatorId), 0) << c.operatorId << " " << c.network;
    EXPECT_EQ(client.SendTrialDesc(nullptr, c.operatorId), 0);
  }
  // A refusal must not leave a reservation open, or later writes would wait behind it.
  EXPECT_EQ(client.Ring().Committed(), 0u);
  EXPECT_EQ(client.Ring().Reserved(), 0u);
}

TEST_F(ClientRequests, TypedPropertyWrites) {
  const Bytes box = kivo::KivoComboBox::Build(3, 41, 4);
  kivo::KivoSosFilterDesc::Fields f;
  f.sections = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const Bytes filter = kivo::KivoSosFilterDesc::Build(f);
  const Bytes words = kivo::KivoWordArray::Build({0x1111, 0x2222, 0x3333});
  const Bytes floats = kivo::KivoFloatArray::Build({1.5f, -2.0f});
  const Bytes odd = {1, 4, 0, 0, 9};
  struct Case {
    const char* what;
    int (*send)(KivoClient&, const Bytes&);
    // This reference binds to locals declared above, which outlive the cases array.
    const Bytes& payload;
    size_t packetBytes;
  };
  const Case cases[] = {
      {"combo box", [](KivoClient& c, const Bytes& b) { return c.SendComboBox(kivo::KivoComboBox(View(b)), 5, 300); }, box, 152},
      {"filter", [](KivoClient& c, const Bytes& b) { return c.SendComboBox(kivo::KivoSosFilterDesc(View(b)), 5, 300); }, filter, 204},
      {"word array", [](KivoClient& c, const Bytes& b) { return c.SendWordArray(kivo::KivoWordArray(View(b)), 5, 300); }, words, 36},
      {"float array", [](KivoClient& c, const Bytes& b) { return c.SendFloatArray(kivo::KivoFloatArray(View(b)), 5, 300); }, floats, 40},
      {"raw bytes", [](KivoClient& c, const Bytes& b) { return c.SendKivoProperty(b.data(), 5, 300, b.size()); }, odd, 20},
  };
  for (const Case& c : cases) {
    const uint64_t before = client.Ring().Committed();
    EXPECT_EQ(c.send(client, c.payload), 1) << c.what;
    const Bytes p = PublishedSince(before);
    ASSERT_EQ(p.size(), c.packetBytes) << c.what;
    // Typed writes carry time 1 and processor 1. Property 300 (0x012C) spans both id bytes, so a
    // one-byte id would fail here.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 12), Header(static_cast<uint8_t>(c.packetBytes / 4), 1, 1, 5, 300 & 0xFFFF)) << c.what;
    // The payload is copied for as many bytes as fit after the header; the check after this
    // requires every remaining byte to be zero padding.
    const size_t n = std::min(c.payload.size(), c.packetBytes - 12);
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.begin() + n, p.begin() + 12)) << c.what;
    EXPECT_TRUE(std::all_of(p.begin() + 12 + n, p.end(), [](uint8_t b) { return b == 0; })) << c.what;
  }
}

TEST_F(ClientRequests, BoolAndDigitalOutputGoldenBytes) {
  EXPECT_EQ(client.SendBool(3, 40, true), 1);
  // A bool write is 5 words long: the header followed by 8 payload bytes, with the value at
  // payload offset 4.
  EXPECT_EQ(PublishedSince(0), Cat(Header(5, 1, 1, 3, 40), {1, 3, 0, 0, 1, 0, 0, 0}));

  struct Case {
    std::vector<unsigned> channels, values;
    uint32_t packed;
  };
  const Case cases[] = {
      {{0, 4}, {1, 0x1234}, 0x1F011234},
      {{}, {}, 0},
      {{1, 2, 3}, {0, 7, 1}, 0x20000000 + 0x40000000 + (1u << 18) + 0x80000000 + (1u << 19)},
      {{4}, {0xABCDE}, 0x0F00BCDE},
      {{3, 3}, {1, 1}, 0x00100000},  // added, not or-ed: two channel-3 entries wrap
  };
  for (const Case& c : cases) {
    const uint64_t before = client.Ring().Committed();
    EXPECT_EQ(client.SetDigOut(c.channels.data(), c.values.data(), static_cast<unsigned>(c.channels.size())), 1);
    // The digital output always goes to module 34, property 53 with time 0, in 8 words: {1,4,0,0},
    // the packed word, and 12 zero bytes.
    const Bytes expected = Cat(Cat(Header(8, 0, 1, 34, 53), {1, 4, 0, 0}), Cat(Le32(c.packed), Bytes(12, 0)));
    EXPECT_EQ(PublishedSince(before), expected) << std::hex << c.packed;
  }
  const unsigned badChannels[] = {0, 5};
  const unsigned values[] = {1, 1};
  const uint64_t reserved = client.Ring().Reserved();
  // Channel 5 is outside 0-4, so the call returns 0 without reserving ring space, even though
  // channel 0 before it is valid.
  EXPECT_EQ(client.SetDigOut(badChannels, values, 2), 0);
  EXPECT_EQ(client.Ring().Reserved(), reserved);
}

TEST_F(ClientRequests, StimulationPacketsOfAnOperationGoOutTogetherOrNotAtAll) {
  client.SetStimAddr({{0, {1, 200}}, {1, {3, 0x1234}}, {2, {5, 7}}});
  // Each electrode's packet starts with its train's control word.
  EXPECT_EQ(client.SendStimCmd("Elect=1,2;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0"), 0);
  const std::vector<uint32_t> train = {0x00096014, 0x0006A00A, 0x0002A000, 0x0006A08A};
  EXPECT_EQ(PacketsSince(0), (std::vector<Bytes>{StimPacket(1, 200, train), StimPacket(3, 0x1234, train)}));

  uint64_t before = client.Ring().Committed();
  EXPECT_EQ(client.SendStimClear({2, 0}, 1), 0);
  // Clear lists use the set electrode numbers directly and are sent in list order: 2 then 0,
  // giving modules 5 and 1. Mode 1 sends the single word 0x10000000.
  EXPECT_EQ(PacketsSince(before), (std::vector<Bytes>{StimPacket(5, 7, {0x10000000}), StimPacket(1, 200, {0x10000000})}));
  before = client.Ring().Committed();
  EXPECT_EQ(client.SendStimClear({1}, 2), 0);
  EXPECT_EQ(client.SendStimClear({1}, 0), 0);
  // Mode 2 sends 0x20000000 and mode 0 sends 0.
  EXPECT_EQ(PacketsSince(before), (std::vector<Bytes>{StimPacket(3, 0x1234, {0x20000000}), StimPacket(3, 0x1234, {0})}));

  StimSeqManager seqs;
  seqs.AddNewSeq(2, 100, 3, StimActionImmed);
  seqs.AddWordToTop(10, 20, true, true, false, 0, false);
  before = client.Ring().Committed();
  EXPECT_EQ(client.SendStimSeq(seqs), 0);
  EXPECT_EQ(PacketsSince(before), (std::vector<Bytes>{StimPacket(5, 7, seqs.GetStimCmd(0))}));

  std::vector<StimSeq_t> records(2);
  records[0].electrode = 1;
  records[0].count = 248;  // the most a packet carries: size 255
  for (uint32_t k = 0; k < 248; ++k) records[0].words[k] = 0xA0000000 + k;
  records[1].electrode = 0;
  // A record with no words still produces a packet, 7 words long with both head counts zero.
  records[1].count = 0;
  before = client.Ring().Committed();
  EXPECT_EQ(client.SendStimSeq(records.data(), 2), 0);
  EXPECT_EQ(PacketsSince(before),
            (std::vector<Bytes>{StimPacket(3, 0x1234, std::vector<uint32_t>(records[0].words, records[0].words + 248)),
                                StimPacket(1, 200, {})}));

  // Refusals publish nothing and leave nothing reserved: an electrode without an address
  // after one with (its packet was already built), an invalid text or mode, a record
  // claiming more words than a packet carries, more words than that from a sequence.
  records[1].count = 249;
  StimSeqManager longSeq;
  longSeq.AddNewSeq(0, 1, 1, StimActionImmed);
  for (int k = 0; k < 248; ++k) longSeq.AddWordToTop(1, 1, false, true, false, 0, false);
  const uint64_t committed = client.Ring().Committed();
  const uint64_t reserved = client.Ring().Reserved();
  // Electrode 0 has an address but 9 does not, so the packet already built for 0 must be dropped
  // unpublished.
  EXPECT_EQ(client.SendStimClear({0, 9}, 1), KivoClient::kStimNoAddress);
  EXPECT_EQ(client.SendStimCmd("Elect=1,40;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0"),
            KivoClient::kStimNoAddress);
  EXPECT_EQ(client.SendStimCmd("Elect=1;Freq=-5"), KivoClient::kStimInvalid);
  EXPECT_EQ(client.SendStimClear({0}, 3), KivoClient::kStimInvalid);
  EXPECT_EQ(client.SendStimClear({0}, -1), KivoClient::kStimInvalid);
  EXPECT_EQ(client.SendStimSeq(records.data(), 2), KivoClient::kStimInvalid);
  EXPECT_EQ(client.SendStimSeq(longSeq), KivoClient::kStimInvalid);
  EXPECT_EQ(client.Ring().Committed(), committed);
  EXPECT_EQ(client.Ring().Reserved(), reserved);
  // An empty list sends nothing and succeeds.
  EXPECT_EQ(client.SendStimClear({}, 1), KivoClient::kStimSent);
  EXPECT_EQ(client.Ring().Committed(), committed);
  // The ring is free again: the next operation goes out.
  EXPECT_EQ(client.SendStimClear({0}, 0), KivoClient::kStimSent);
  // Reading from `committed` confirms that nothing was published between the refusals and this
  // call.
  EXPECT_EQ(PacketsSince(committed), (std::vector<Bytes>{StimPacket(1, 200, {0})}));
}

TEST_F(ClientRequests, StimulationCalibration) {
  EXPECT_EQ(client.SendStimCalibCmd(-2, 7, 90), 1);
  // 32 bytes: the header, a 16-byte head whose count at offsets 6-7 is 2 (one 32-bit value in
  // 16-bit units), then -2 as 0xFFFFFFFE.
  EXPECT_EQ(PublishedSince(0), Cat(Cat(Header(8, 1, 1, 7, 90), {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                   Le32(0xFFFFFFFE)));

  std::vector<uint16_t> table(KivoClient::kStimCalibTableWords);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i * 3 + 1);
  const uint64_t before = client.Ring().Committed();
  EXPECT_EQ(client.SendStimCalibData(0xCAFEF00D, table.data(), 7, 90), 1);
  const std::vector<Bytes> packets = PacketsSince(before);
  ASSERT_EQ(packets.size(), 6u);
  // Calibration data first sends the same command shape carrying the value 2, then the table.
  EXPECT_EQ(packets[0], Cat(Cat(Header(8, 1, 1, 7, 90), {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Le32(2)));
  for (unsigned k = 0; k < 5; ++k) {
    // Each page goes to property 91 + k. It holds 4 + 256 bytes, or 130 sixteen-bit units, so the
    // packet is 12 + 16 + 260 = 288 bytes, which is 72 words.
    Bytes expected = Cat(Cat(Header(72, 1, 1, 7, static_cast<uint16_t>(91 + k)), {0, 0, 0, 0, 0, 0, 130, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                         Le32(0xCAFEF00D));
    for (size_t i = 0; i < 128; ++i) expected = Cat(expected, {static_cast<uint8_t>(table[128 * k + i]), static_cast<uint8_t>(table[128 * k + i] >> 8)});
    EXPECT_EQ(packets[1 + k], expected) << "page " << k;
  }
}

TEST_F(ClientRequests, WholePacketsAndTheirLimits) {
  const Bytes packet = Cat(Header(4, 77, 1, 9, 12), {1, 2, 3, 4});
  // The return value is the byte count published: 4 words, so 16.
  EXPECT_EQ(client.SendKivoPacket(View(packet)), 16u);
  EXPECT_EQ(PublishedSince(0), packet);
  const uint64_t reserved = client.Ring().Reserved();
  // A view shorter than its size byte claims, a size below a header, payloads past a packet.
  EXPECT_EQ(client.SendKivoPacket(kivo::ByteView(packet.data(), 12)), 0u);
  // Two words is shorter than the 3-word header.
  const Bytes tiny = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(client.SendKivoPacket(View(tiny)), 0u);
  const Bytes huge(1010, 1);
  // 12 + 1010 = 1022 bytes, which is past the 1020 bytes that size byte 255 allows.
  EXPECT_EQ(client.SendKivoProperty(huge.data(), 1, 2, huge.size()), 0);
  Bytes words = kivo::KivoWordArray::Build(Bytes16(497));
  EXPECT_EQ(client.SendWordArray(kivo::KivoWordArray(View(words)), 1, 2), 0);
  EXPECT_EQ(client.Ring().Reserved(), reserved);
}

TEST(ClientStimAddresses, LookupAndWholeReplacement) {
  KivoClient client;
  unsigned module = 77, property = 77;
  // A missing electrode returns -1 and leaves both outputs as they were.
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 128), -1);
  EXPECT_EQ(module, 77u);
  client.SetStimAddr({{128, {1, 200}}, {159, {1, 231}}});
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 159), 0);
  EXPECT_EQ(module, 1u);
  EXPECT_EQ(property, 231u);
  // SetStimAddr replaces the whole table, so 128, set earlier, is gone afterwards.
  client.SetStimAddr({{5, {3, 40}}});
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 128), -1);
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 5), 0);
  EXPECT_EQ(property, 40u);
}

}  // namespace
