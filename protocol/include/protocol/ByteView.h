#pragma once
// Bounds-checked little-endian access to received and built bytes.
// Every field of the wire is read through these: a read past the stored length
// answers "not available" (std::nullopt), never touches memory outside the view.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace kivo {

// Unchecked little-endian loads and stores; callers have checked the length.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline float LoadLEFloat(const uint8_t* p) {
  const uint32_t bits = LoadLE32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreLEFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  StoreLE32(p, bits);
}

// A read-only window (pointer and length) into bytes owned elsewhere.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool Has(size_t offset, size_t width) const { return offset <= size_ && width <= size_ - offset; }

  std::optional<uint8_t> U8(size_t off) const {
    if (!Has(off, 1)) return std::nullopt;
    return data_[off];
  }
  std::optional<uint16_t> U16(size_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    return LoadLE16(data_ + off);
  }
  std::optional<uint32_t> U32(size_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    return LoadLE32(data_ + off);
  }
  std::optional<int16_t> I16(size_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    return static_cast<int16_t>(LoadLE16(data_ + off));
  }
  std::optional<float> F32(size_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    return LoadLEFloat(data_ + off);
  }
  // A text field of at most `width` bytes at `off`: it ends at the field's end, the
  // view's end or the first NUL, whichever comes first. Empty when the field is absent.
  std::string Text(size_t off, size_t width) const {
    if (off >= size_) return {};
    const size_t avail = size_ - off < width ? size_ - off : width;
    const auto* p = reinterpret_cast<const char*>(data_ + off);
    const void* nul = std::memchr(p, 0, avail);
    return std::string(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : avail);
  }
  // The sub-view from `off`, at most `len` bytes, clipped to this view.
  ByteView Sub(size_t off, size_t len = SIZE_MAX) const {
    if (off >= size_) return {};
    return ByteView(data_ + off, size_ - off < len ? size_ - off : len);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kivo
