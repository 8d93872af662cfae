#pragma once
// Data packet payloads: continuous samples (int16 or float32 per channel), the 120-byte
// waveform record `KivoSegmentDataPacketFixed`, the 28-byte `KivoDigitalEventPacket`, and
// the sequence-counter rule by which lost segment and event packets are counted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

namespace kivo {

// Continuous packets with bit 2 or 3 of byte 10 set are not samples of the stream.
constexpr uint8_t kContinuousFlagMask = 0x0C;

// ---- Sequence counters of segment and digital event streams ----

// The step from one packet's counter to the next, modulo 65536.
constexpr uint16_t SequenceStep(uint16_t previous, uint16_t next) {
  return static_cast<uint16_t>(next - previous);
}
// Packets lost for a step, the counter read as a serial number: step 1 is normal, a step
// forward of 2..0x7FFF lost step - 1. 0 is a repeat, and a step back (0x8000..0xFFFF) is a
// late packet or a counter that started again (an instrument restart): neither lost anything,
// so a restart is not taken for some 65,000 lost packets.
constexpr uint32_t LostForSequenceStep(uint16_t step) {
  return step >= 2 && step <= 0x7FFF ? static_cast<uint32_t>(step) - 1 : 0;
}
// A step back by more than one: a counter restart or a reorder.
constexpr bool IsSequenceStepBack(uint16_t step) { return step >= 0x8000 && step <= 0xFFFE; }
constexpr uint32_t LostBetween(uint16_t previous, uint16_t next) {
  return LostForSequenceStep(SequenceStep(previous, next));
}

// ---- Continuous samples ----

// One time sample of a continuous stream: one value per channel from byte 12 on.
class KivoContinuousPacket {
 public:
  explicit KivoContinuousPacket(const KivoPacket& packet) : packet_(packet) {}

  const KivoPacket& Packet() const { return packet_; }
  uint8_t flagByte() const { return packet_.Bytes().U8(10).value_or(0); }
  // False for packets flagged with mask 0x0C: those are not filed.
  bool IsSample() const { return (flagByte() & kContinuousFlagMask) == 0; }

  // Values present in the payload (padding included for an odd int16 count).
  size_t Int16Count() const { return packet_.Payload().size() / 2; }
  size_t FloatCount() const { return packet_.Payload().size() / 4; }
  std::optional<int16_t> Int16Sample(size_t channel) const {
    return packet_.Payload().I16(2 * channel);
  }
  std::optional<float> FloatSample(size_t channel) const {
    return packet_.Payload().F32(4 * channel);
  }
  // Copies the first min(channels, present) values; answers how many were copied.
  size_t CopyInt16(int16_t* out, size_t channels) const;
  size_t CopyFloat(float* out, size_t channels) const;

 private:
  KivoPacket packet_;
};

// The most channels one continuous packet can carry.
constexpr size_t kMaxInt16Channels = (kMaxPacketBytes - kHeaderBytes) / 2;
constexpr size_t kMaxFloatChannels = (kMaxPacketBytes - kHeaderBytes) / 4;

// Write a continuous packet from the instrument (processor 1): header with `module`,
// `stream`, `time`, stream type 1 and the flag byte, then the samples, padded with zero to a
// whole word. Answer the packet length (size x 4), or 0 when it does not fit `cap` or 255
// words. A 32-channel int16 packet is 19 words, a 32-channel float packet 35.
size_t WriteContinuousInt16Packet(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, const int16_t* samples, size_t channels,
                                  uint8_t flagByte = 0);
size_t WriteContinuousFloatPacket(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, const float* samples, size_t channels,
                                  uint8_t flagByte = 0);
// The same packet for a producer that computes its samples straight into the destination:
// writes the header, the flag byte and the padding, and leaves the `channels` values of
// `valueBytes` each (2: int16, 4: float32, little-endian) from byte 12 on to the caller.
// Answers the packet length, or 0 when it does not fit `cap` or 255 words or `valueBytes`
// is neither 2 nor 4.
size_t WriteContinuousPacketFrame(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, size_t channels, size_t valueBytes,
                                  uint8_t flagByte = 0);

// ---- Records of event packets ----

// Fills a record of `n` bytes with the first `n` bytes of a received packet, zero past a
// shorter packet's end.
inline void CopyRecord(uint8_t* record, size_t n, ByteView packet) {
  if (packet.size() >= n) {
    std::memcpy(record, packet.data(), n);
    return;
  }
  std::memset(record, 0, n);
  if (!packet.empty()) std::memcpy(record, packet.data(), packet.size());
}

// ---- Waveform segments ----

// One spike or stimulation waveform as a whole 120-byte packet image (header included), the
// form in which it is buffered and handed to callers. Plain bytes: copyable, no padding.
struct KivoSegmentDataPacketFixed {
  static constexpr size_t kBytes = 120;
  static constexpr uint8_t kWords = 30;
  static constexpr size_t kSamples = 52;
  static constexpr size_t kWaveformOffset = 16;

  uint8_t bytes[kBytes];

  // The record of a received packet: its first 120 bytes; a shorter packet leaves the rest
  // zero (see Complete()). Inline: the cache files every received waveform through it.
  static KivoSegmentDataPacketFixed FromPacket(ByteView packet) {
    KivoSegmentDataPacketFixed r;
    CopyRecord(r.bytes, kBytes, packet);
    return r;
  }
  // A packet from the instrument (processor 1, stream type 2, size 30).
  static KivoSegmentDataPacketFixed Build(uint8_t module, uint8_t stream, uint32_t time,
                                          uint16_t sequence, uint16_t unit,
                                          const int16_t* waveform /* 52 samples */);

  ByteView View() const { return ByteView(bytes, kBytes); }
  uint8_t size() const { return bytes[0]; }
  uint8_t processor() const { return bytes[1]; }
  uint8_t module() const { return bytes[2]; }
  uint8_t stream() const { return bytes[3]; }
  uint32_t time() const { return LoadLE32(bytes + 4); }
  uint8_t streamType() const { return bytes[8]; }
  uint16_t sequence() const { return LoadLE16(bytes + 10); }
  uint16_t unit() const { return LoadLE16(bytes + 12); }
  int16_t sample(size_t k) const {  // 0 for k >= 52
    return k < kSamples ? static_cast<int16_t>(LoadLE16(bytes + kWaveformOffset + 2 * k)) : 0;
  }
  void CopyWaveform(int16_t* out /* 52 */) const {
    for (size_t k = 0; k < kSamples; ++k) out[k] = sample(k);
  }
};
static_assert(sizeof(KivoSegmentDataPacketFixed) == 120, "segment record is 120 bytes");

// ---- Digital events ----

// One change of the digital inputs as a whole 28-byte packet image (header included).
struct KivoDigitalEventPacket {
  static constexpr size_t kBytes = 28;
  static constexpr uint8_t kWords = 7;

  uint8_t bytes[kBytes];

  // The record of a received packet: its first 28 bytes, the rest zero when it is shorter.
  static KivoDigitalEventPacket FromPacket(ByteView packet) {
    KivoDigitalEventPacket r;
    CopyRecord(r.bytes, kBytes, packet);
    return r;
  }
  struct Fields {
    uint8_t module = kDigitalModule;
    uint32_t time = 0;
    uint16_t sequence = 0;
    uint8_t reason = 0;
    uint16_t parallel = 0;
    uint16_t sma1 = 0;
    uint16_t sma2 = 0;
    uint16_t sma3 = 0;
    uint16_t sma4 = 0;
    uint8_t stream = 1;
  };
  // A packet from the instrument (processor 1, stream type 6, size 7).
  static KivoDigitalEventPacket Build(const Fields& f);

  ByteView View() const { return ByteView(bytes, kBytes); }
  uint8_t size() const { return bytes[0]; }
  uint8_t module() const { return bytes[2]; }
  uint32_t time() const { return LoadLE32(bytes + 4); }
  uint8_t streamType() const { return bytes[8]; }
  uint16_t sequence() const { return LoadLE16(bytes + 10); }
  uint8_t reason() const { return bytes[12]; }
  uint16_t parallel() const { return LoadLE16(bytes + 14); }
  uint16_t sma1() const { return LoadLE16(bytes + 16); }
  uint16_t sma2() const { return LoadLE16(bytes + 18); }
  uint16_t sma3() const { return LoadLE16(bytes + 20); }
  uint16_t sma4() const { return LoadLE16(bytes + 22); }
};
static_assert(sizeof(KivoDigitalEventPacket) == 28, "digital event record is 28 bytes");

// Sequence counter (bytes 10-11) of a received segment or digital event packet.
inline std::optional<uint16_t> PacketSequence(const KivoPacket& packet) {
  return packet.Bytes().U16(10);
}

}  // namespace kivo
