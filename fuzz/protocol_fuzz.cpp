// Arbitrary bytes through the framer and every payload reader: no input may read outside
// its bytes, stall the framer or trip the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/KivoPayloads.h"

namespace {

using namespace kivo;

// Each Use adds into this volatile sink, so the compiler must keep every accessor call even though
// the fuzzer never looks at the results.
volatile size_t gSink;

template <typename T>
void Use(const std::optional<T>& v) {
  // An empty optional adds nothing; a present one adds 1 only when its value differs from the
  // type's default, so T must compare with T{}.
  if (v) gSink = gSink + static_cast<size_t>(*v != T{});
}
void Use(const std::string& s) { gSink = gSink + s.size(); }
void Use(size_t n) { gSink = gSink + n; }
void Use(const char* s) { gSink = gSink + (s ? 1 : 0); }

// The same bytes go through every property view in turn, so each reader meets layouts and lengths
// written for other types.
void ReadProperty(ByteView p) {
  const KivoProperty prop(p);
  Use(prop.format());
  Use(prop.type());
  Use(prop.flags());
  Use(static_cast<size_t>(prop.IsBlank() + prop.MaskedByFlags()));
  Use(KivoTypeText(prop.type().value_or(0)));

  const KivoBool b(p);
  Use(b.value());
  Use(b.IsTrue());
  const KivoInt i(p);
  Use(i.value());
  Use(i.minimum());
  Use(i.maximum());
  const KivoFloat f(p);
  Use(f.value());
  Use(f.minimum());
  Use(f.maximum());

  const KivoComboBox cb(p);
  Use(cb.selection());
  Use(cb.firstItemId());
  Use(cb.itemCount());
  Use(cb.ItemId(0));
  // 0xFFFF is far past any item count the bytes could declare, so this takes the out-of-range
  // path.
  Use(cb.ItemId(0xFFFF));
  const KivoComboBoxItem item(p);
  Use(item.associatedId());
  Use(item.label());

  const KivoWordArray wa(p);
  Use(wa.writtenCount());
  Use(wa.count());
  for (size_t k = 0; k < 4; ++k) Use(wa.field(k));
  const size_t words = wa.count().value_or(0);
  // The bound k <= words reaches one past the declared count (count 10 reads words 0 to 10); the
  // cap of 600 keeps a huge declared count from making the loop long.
  for (size_t k = 0; k <= words && k < 600; ++k) Use(wa.word(k));
  // words / 2 is a 32-bit index derived from the 16-bit count, reaching near the end of the
  // declared words.
  Use(wa.word32(words / 2));
  Use(wa.AvailableWords());
  const KivoFloatArray fa(p);
  Use(fa.writtenCount());
  // The same one-past reading for floats, capped at 300.
  for (size_t k = 0; k <= fa.count().value_or(0) && k < 300; ++k) Use(fa.value(k));
  Use(fa.AvailableValues());

  const KivoSosFilterDesc sos(p);
  Use(sos.label());
  Use(sos.centerFrequency());
  Use(sos.lowCutoff());
  Use(sos.highCutoff());
  Use(sos.centerOrder());
  Use(sos.centerFlags());
  Use(sos.lowOrder());
  Use(sos.lowFlags());
  Use(sos.highOrder());
  Use(sos.highFlags());
  Use(sos.maxSections());
  Use(sos.sectionCount());
  Use(sos.ToMatrix(MatrixOrder::ColumnMajor).size());
  // Index 255 is far past any plausible section count.
  Use(sos.section(255).has_value() ? size_t{1} : size_t{0});

  const KivoPropertyBlockDesc block(p);
  Use(block.elementType());
  Use(block.count());
  Use(block.firstId());
  Use(block.name());
  const KivoModuleScopePropertyDesc scope(p);
  Use(scope.describedType());
  Use(scope.count());
  Use(scope.describedId());
  Use(scope.name());
  const KivoModuleDesc md(p);
  Use(md.moduleNumberPlusOne());
  Use(md.locationCode());
  Use(md.kind());
  Use(md.blockBound());
  Use(md.propertyCount());
  Use(md.label());
  Use(md.version());
  Use(md.frontEndVersion());
  Use(KivoModuleKindText(md.kind().value_or(0)));
  const KivoProcessorDesc pd(p);
  Use(pd.moduleCount());
  Use(pd.modelName());
  Use(pd.serialNumber());

  const KivoPhysicalChannelDesc pc(p);
  Use(pc.port());
  Use(pc.frontEnd());
  Use(pc.channel());
  Use(pc.statusFactor());
  Use(pc.label());
  Use(static_cast<size_t>(pc.Excluded()));
  const KivoSignalDesc sd(p);
  Use(sd.physicalChannelId());
  Use(sd.enableId());
  const KivoOutputStreamDesc os(p);
  Use(os.streamType());
  Use(os.samplePeriod());
  Use(os.firstSignalId());
  Use(os.channelCount());
  Use(os.conversionFactor());
  Use(os.label());
  Use(os.shortName());
  Use(KivoStreamTypeText(os.streamType().value_or(0)));

  const KivoRecordingTrialDescriptor rt(p);
  Use(rt.autoStopTime());
  Use(rt.autoIncrement());
  Use(rt.incrementNumber());
  Use(rt.status());
  Use(rt.startWord());
  Use(rt.fileNameBase());
  Use(rt.StatusText());

  const KivoErrorMessage em(p);
  Use(em.level());
  Use(em.number());
  Use(em.origin1());
  Use(em.origin2());
  Use(em.origin3());
  Use(em.textLength());
  Use(em.IsError());
  Use(em.text());

  const TransceiverCommandProperty tc(p);
  Use(tc.commandWord());
  Use(tc.count());
  // Same one-past reading of the transceiver words, capped at 40.
  for (size_t k = 0; k <= tc.count().value_or(0) && k < 40; ++k) Use(tc.word(k));

  // Copy-modify-write on whatever was received.
  if (auto c = KivoComboBox::WithSelection(p, 1)) Use(c->size());
  // Each builder answers an optional; only the size of a built copy is used, so a refusal and a
  // success are both exercised.
  if (auto c = KivoFloat::WithValue(p, 2.0f)) Use(c->size());
  if (auto c = KivoBool::WithValue(p, true)) Use(c->size());
  if (auto c = KivoFloatArray::WithValue(p, 1, 3.0f)) Use(c->size());
  if (auto c = KivoRecordingTrialDescriptor::WithStartRequest(p)) Use(c->size());
  if (auto c = KivoRecordingTrialDescriptor::WithFileNameBase(p, "trial", 511)) Use(c->size());
}

void ReadPacket(const KivoPacket& packet) {
  // Every header field is read and summed so each accessor runs on whatever the framer cut.
  Use(static_cast<size_t>(packet.size() + packet.processor() + packet.module() + packet.stream() +
                          packet.time() + packet.propertyProcessor() + packet.propertyModule() +
                          packet.propertyId() + packet.IsErrorMessage()));
  const KivoConfigPacket config(packet);
  Use(static_cast<size_t>(config.propertyType()));
  ReadProperty(packet.Payload());

  const KivoContinuousPacket cont(packet);
  // Eight spare elements beyond the largest channel count give the copies room past any count the
  // packet claims.
  int16_t shorts[kMaxInt16Channels + 8];
  float floats[kMaxFloatChannels + 8];
  Use(static_cast<size_t>(cont.IsSample()));
  Use(cont.CopyInt16(shorts, sizeof shorts / sizeof shorts[0]));
  Use(cont.CopyFloat(floats, sizeof floats / sizeof floats[0]));
  // The index equal to the count is one past the last sample.
  Use(cont.Int16Sample(cont.Int16Count()));
  Use(cont.FloatSample(0));
  const auto seg = KivoSegmentDataPacketFixed::FromPacket(packet.Bytes());
  Use(static_cast<size_t>(seg.unit() + seg.sample(51) + seg.time()));
  const auto dig = KivoDigitalEventPacket::FromPacket(packet.Bytes());
  Use(static_cast<size_t>(dig.reason() + dig.parallel() + dig.sma4()));
  // LostBetween runs only for packets that yield a sequence, measured from 0.
  if (auto seq = PacketSequence(packet)) Use(static_cast<size_t>(LostBetween(0, *seq)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size by which the stream is fed, as a link receives it.
  const size_t chunk = 1 + data[0] % 97;
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  // A framer of 2048 bytes, handed the stream in chunks.
  PacketFramer framer(2048);
  size_t fed = 0;
  while (fed < len) {
    const size_t n = len - fed < chunk ? len - fed : chunk;
    const size_t taken = framer.Append(stream + fed, n);
    // The position advances by what Append took, not by the chunk, so bytes it refused are offered
    // again next turn.
    fed += taken;
    // ReadPacket is the callback Drain is given, run after each append.
    framer.Drain(ReadPacket);
    // Every whole packet was drained, so the framer always has room again: never a stall.
    if (taken == 0) __builtin_trap();
  }

  // The same bytes read as one stored property of any length.
  ReadProperty(ByteView(stream, len));
  // The first byte is only the chunk picker and never reaches the framer or the property readers.
  return 0;
}
