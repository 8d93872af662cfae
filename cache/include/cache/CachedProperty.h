#pragma once
// A copy of a stored property payload, taken under the cache lock: what the cache's lookups
// answer, so that nothing a caller keeps points into storage that a later packet rewrites.
// It lives on the caller's stack (no allocation); read it through View().
//
// Views of it exist only while it does: a view of a temporary copy would dangle at the end
// of the statement, so the conversions are refused on temporaries and do not compile:
//   kivo::KivoComboBox box(cache.GetStimResComboBox(e, &m, &id));   // refused
//   const CachedProperty p = cache.GetStimResComboBox(e, &m, &id);  // keep the copy,
//   kivo::KivoComboBox box(p);                                       // then read it
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/ByteView.h"
#include "protocol/KivoPacket.h"

class CachedProperty {
 public:
  // The largest payload a property packet can carry.
  static constexpr size_t kMaxBytes = kivo::kMaxPacketBytes - kivo::kHeaderBytes;

  CachedProperty() = default;
  // Copies `stored` (at most kMaxBytes); absent when stored.data() is null.
  CachedProperty(kivo::ByteView stored)  // NOLINT(google-explicit-constructor): lookups return views
      : present_(stored.data() != nullptr), size_(stored.size() < kMaxBytes ? stored.size() : kMaxBytes) {
    if (size_) std::memcpy(bytes_.data(), stored.data(), size_);
  }

  // False when the property was not found.
  explicit operator bool() const { return present_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const uint8_t* data() const& { return present_ ? bytes_.data() : nullptr; }
  kivo::ByteView View() const& { return kivo::ByteView(data(), size_); }
  operator kivo::ByteView() const& { return View(); }  // NOLINT(google-explicit-constructor)
  const uint8_t* data() const&& = delete;
  kivo::ByteView View() const&& = delete;
  operator kivo::ByteView() const&& = delete;

 private:
  bool present_ = false;
  size_t size_ = 0;
  std::array<uint8_t, kMaxBytes> bytes_;
};
