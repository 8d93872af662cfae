// What the simulated instrument adds to the protocol's builders: fixed-width trailing
// names, its operator announcement, error messages cut to one packet, and packets from
// any sender.
#include <gtest/gtest.h>

#include "protocol/KivoPayloads.h"
#include "sim/PropertyPayloads.h"

using namespace kivo;
using namespace kivo::sim;

namespace {
// Wraps a Bytes buffer in a ByteView over the same storage, so the view is only good while `b`
// lives; the temporaries passed to it below last to the end of their full expression.
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }
}  // namespace

// Each case gives a payload, the fixed total length it must have, and the offset where its
// trailing text field starts; a short text and a 40-character text must give the same length, so a
// long text is cut rather than growing the payload.
TEST(SimPayloads, TrailingNamesHaveFixedFieldsAndLongTextsAreCut) {
  const std::string longText(40, 'n');
  const struct {
    Bytes payload;
    size_t length;
    size_t textOffset;
  } cases[] = {
      {PhysicalChannelDescPayload(1, 2, 3, 0.5f, "elec4", 4), 48, 32},
      {PhysicalChannelDescPayload(1, 2, 3, 0.5f, longText), 48, 32},
      {OutputStreamDescPayload(1, 30, 7, 32, 0.25f, "LFP 1 kS/s", "lfp"), 164, 148},
      {OutputStreamDescPayload(1, 30, 7, 32, 0.25f, "LFP", longText), 164, 148},
      {ProcessorDescPayload(35, "Tavu 512", "TV-2026-0417"), 296, 264},
      {ProcessorDescPayload(35, "Tavu 512", longText), 296, 264},
  };
  // The text read from textOffset to the end must leave room for the final NUL: for the channel
  // descriptor that is 48 - 32 - 1 = 15 characters at most.
  for (const auto& c : cases) {
    ASSERT_EQ(c.payload.size(), c.length);
    EXPECT_EQ(c.payload.back(), 0);  // the field always ends in NUL
    const std::string text = View(c.payload).Text(c.textOffset, SIZE_MAX);
    EXPECT_LE(text.size(), c.length - c.textOffset - 1);
  }
  // The fields themselves are the protocol's.
  const KivoPhysicalChannelDesc ch(View(cases[0].payload));
  EXPECT_EQ(ch.port(), 1);
  EXPECT_EQ(ch.frontEnd(), 2);
  EXPECT_EQ(ch.channel(), 3);
  EXPECT_EQ(ch.statusFactor(), 0.5f);
  EXPECT_EQ(ch.label(), "elec4");
  // The first case, the only one given the last argument 4, reads back as excluded.
  EXPECT_TRUE(ch.Excluded());
  // The 40-character label comes back as exactly the 15 characters worked out above.
  EXPECT_EQ(KivoPhysicalChannelDesc(View(cases[1].payload)).label(), std::string(15, 'n'));
  const KivoOutputStreamDesc s(View(cases[2].payload));
  EXPECT_EQ(s.streamType(), 1);
  EXPECT_EQ(s.samplePeriod(), 30);
  EXPECT_EQ(s.firstSignalId(), 7);
  EXPECT_EQ(s.channelCount(), 32);
  EXPECT_EQ(s.label(), "LFP 1 kS/s");
  EXPECT_EQ(s.shortName(), "lfp");
  const KivoProcessorDesc p(View(cases[4].payload));
  EXPECT_EQ(p.moduleCount(), 35);
  EXPECT_EQ(p.modelName(), "Tavu 512");
  EXPECT_EQ(p.serialNumber(), "TV-2026-0417");
}

// The operator payload is 68 bytes: byte 0 is 1, byte 1 the operator descriptor's type byte, and
// the text sits in a 64-byte field from offset 4, so 100 characters are cut to 63 to keep one NUL.
TEST(SimPayloads, OperatorAnnouncementAndTrialDescriptor) {
  const Bytes op = OperatorDescPayload("Lorvel operator 130");
  ASSERT_EQ(op.size(), 68u);
  EXPECT_EQ(op[0], 1);
  EXPECT_EQ(op[1], TypeByte(KivoTypeId::KivoOperatorDescriptor));
  EXPECT_EQ(View(op).Text(4, 64), "Lorvel operator 130");
  EXPECT_EQ(View(OperatorDescPayload(std::string(100, 'x'))).Text(4, SIZE_MAX).size(), 63u);

  // The immediately called lambda lets `f` stay const; the simulator's helper must give exactly
  // the bytes the protocol's own builder gives for the same status and file name base.
  const KivoRecordingTrialDescriptor::Fields f = [] {
    KivoRecordingTrialDescriptor::Fields x;
    x.status = kRecordingPaused;
    x.fileNameBase = "C:/data/run";
    return x;
  }();
  EXPECT_EQ(RecordingTrialDescPayload(kRecordingPaused, "C:/data/run"), KivoRecordingTrialDescriptor::Build(f));
}

// The 5000-character text is cut so the whole packet lands exactly on kMaxPacketBytes: text length
// = kMaxPacketBytes - kHeaderBytes - kTextOffset.
TEST(SimPayloads, ErrorMessagesFitOnePacketAndPacketsCarryTheirSender) {
  const Bytes err = ErrorMessagePayload(6, 17, 1, 2, 3, std::string(5000, 'e'));
  const KivoErrorMessage m(View(err));
  EXPECT_EQ(m.textLength(), kMaxPacketBytes - kHeaderBytes - KivoErrorMessage::kTextOffset);
  EXPECT_EQ(m.text().size(), *m.textLength());
  const Bytes packet = ConfigPacketBytes(0, 0, kErrorMessageProperty, 9, err);
  ASSERT_EQ(packet.size(), kMaxPacketBytes);
  EXPECT_TRUE(KivoPacket(packet.data(), packet.size()).IsErrorMessage());

  // A trial descriptor from processor 150; an operator's own packet from its id.
  const Bytes trial = ConfigPacketBytes(0, 0, kTrialDescriptorProperty, 5, RecordingTrialDescPayload(1, "t"),
                                        kTrialDescriptorProcessor, kTrialDescriptorProcessor);
  // The last two arguments of ConfigPacketBytes set the packet's processor and its property's
  // processor; both are read back here, along with the 222-byte size and the time of 5.
  const KivoPacket t(trial.data(), trial.size());
  EXPECT_EQ(t.size(), 222);
  EXPECT_EQ(t.processor(), kTrialDescriptorProcessor);
  EXPECT_EQ(t.stream(), 0);
  EXPECT_EQ(t.time(), 5u);
  EXPECT_EQ(t.propertyProcessor(), kTrialDescriptorProcessor);
  EXPECT_EQ(t.propertyId(), kTrialDescriptorProperty);
  // A payload longer than one packet gives no packet rather than a cut one.
  EXPECT_TRUE(ConfigPacketBytes(1, 1, 2, 0, Bytes(kMaxPacketBytes, 0)).empty());
}
