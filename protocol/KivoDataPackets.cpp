/*
 * Reads and writes the instrument's little-endian data packets: continuous samples as 16-bit
 * integers or floats, fixed-size segment waveforms and digital events. Every writer starts with
 * the shared 12-byte header put by PutDataHeader, whose first byte is the packet length in 32-bit
 * words, and then stores its fields at fixed offsets. Continuous packets are framed first by
 * WriteContinuousPacketFrame, which checks the size and pads to a word; the typed writers fill in
 * the values only when the frame succeeded.
 */
#include "protocol/KivoDataPackets.h"

#include <cstring>

namespace kivo {
namespace {

// The 12 header bytes of a data packet of `total` bytes from the instrument.
void PutDataHeader(uint8_t* out, size_t total, uint8_t module, uint8_t stream, uint32_t time,
                   uint8_t streamType) {
  std::memset(out, 0, kHeaderBytes);
  // The length byte counts 4-byte words: a 24-byte packet stores 6.
  out[0] = static_cast<uint8_t>(total / 4);
  out[1] = kInstrumentProcessor;
  out[2] = module;
  out[3] = stream;
  StoreLE32(out + 4, time);
  out[8] = streamType;
}

// A zeroed data packet with its header; answers false when `total` bytes exceed `cap` or
// 255 words.
bool WriteDataHeader(uint8_t* out, size_t cap, size_t total, uint8_t module, uint8_t stream,
                     uint32_t time, uint8_t streamType) {
  if (out == nullptr || total > kMaxPacketBytes || total > cap) return false;
  std::memset(out, 0, total);
  PutDataHeader(out, total, module, stream, time, streamType);
  return true;
}

}  // namespace

size_t KivoContinuousPacket::CopyInt16(int16_t* out, size_t channels) const {
  const ByteView payload = packet_.Payload();
  // Copies at most as many values as the payload holds and answers the count copied.
  const size_t n = channels < Int16Count() ? channels : Int16Count();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n) std::memcpy(out, payload.data(), 2 * n);  // the wire order is the host order
#else
  // Big-endian hosts decode each value from its little-endian bytes.
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<int16_t>(LoadLE16(payload.data() + 2 * k));
#endif
  return n;
}

size_t KivoContinuousPacket::CopyFloat(float* out, size_t channels) const {
  const ByteView payload = packet_.Payload();
  const size_t n = channels < FloatCount() ? channels : FloatCount();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n) std::memcpy(out, payload.data(), 4 * n);
#else
  for (size_t k = 0; k < n; ++k) out[k] = LoadLEFloat(payload.data() + 4 * k);
#endif
  return n;
}

size_t WriteContinuousInt16Packet(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, const int16_t* samples, size_t channels,
                                  uint8_t flagByte) {
  const size_t total = WriteContinuousPacketFrame(out, cap, module, stream, time, channels, 2, flagByte);
  // A zero total means the frame was refused, so nothing is written past it.
  for (size_t k = 0; total != 0 && k < channels; ++k) {
    StoreLE16(out + kHeaderBytes + 2 * k, static_cast<uint16_t>(samples[k]));
  }
  return total;
}

size_t WriteContinuousFloatPacket(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, const float* samples, size_t channels,
                                  uint8_t flagByte) {
  const size_t total = WriteContinuousPacketFrame(out, cap, module, stream, time, channels, 4, flagByte);
  for (size_t k = 0; total != 0 && k < channels; ++k) StoreLEFloat(out + kHeaderBytes + 4 * k, samples[k]);
  return total;
}

size_t WriteContinuousPacketFrame(uint8_t* out, size_t cap, uint8_t module, uint8_t stream,
                                  uint32_t time, size_t channels, size_t valueBytes,
                                  uint8_t flagByte) {
  if (valueBytes != 2 && valueBytes != 4) return 0;
  // Refuses channel counts whose values could not fit after the header, and does so before
  // multiplying, so the product cannot overflow.
  if (channels > (kMaxPacketBytes - kHeaderBytes) / valueBytes) return 0;
  const size_t values = valueBytes * channels;
  const size_t total = static_cast<size_t>(PacketWords(values)) * 4;
  if (out == nullptr || total > cap) return 0;
  PutDataHeader(out, total, module, stream, time, kStreamContinuous);
  // Byte 10 carries the caller's flag byte; the header put above leaves it zero.
  out[10] = flagByte;
  for (size_t k = kHeaderBytes + values; k < total; ++k) out[k] = 0;  // padding to a word
  return total;
}

KivoSegmentDataPacketFixed KivoSegmentDataPacketFixed::Build(uint8_t module, uint8_t stream,
                                                             uint32_t time, uint16_t sequence,
                                                             uint16_t unit,
                                                             const int16_t* waveform) {
  KivoSegmentDataPacketFixed r{};
  // The fixed packet size serves as both the capacity and the total.
  WriteDataHeader(r.bytes, kBytes, kBytes, module, stream, time, kStreamSegment);
  StoreLE16(r.bytes + 10, sequence);
  StoreLE16(r.bytes + 12, unit);
  // A null waveform leaves the samples zero, because WriteDataHeader cleared the whole packet.
  for (size_t k = 0; waveform && k < kSamples; ++k) {
    StoreLE16(r.bytes + kWaveformOffset + 2 * k, static_cast<uint16_t>(waveform[k]));
  }
  return r;
}

KivoDigitalEventPacket KivoDigitalEventPacket::Build(const Fields& f) {
  KivoDigitalEventPacket r{};
  WriteDataHeader(r.bytes, kBytes, kBytes, f.module, f.stream, f.time, kStreamDigitalEvent);
  StoreLE16(r.bytes + 10, f.sequence);
  // Byte 13 stays zero between the one-byte reason and the 16-bit fields that start at byte 14.
  r.bytes[12] = f.reason;
  StoreLE16(r.bytes + 14, f.parallel);
  StoreLE16(r.bytes + 16, f.sma1);
  StoreLE16(r.bytes + 18, f.sma2);
  StoreLE16(r.bytes + 20, f.sma3);
  StoreLE16(r.bytes + 22, f.sma4);
  return r;
}

}  // namespace kivo
