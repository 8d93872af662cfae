#pragma once
// Selections: `KivoComboBox` (140 bytes) and its choices, `KivoComboBoxItem` properties
// with consecutive ids.
#include "protocol/KivoProperty.h"

namespace kivo {

class KivoComboBox : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoComboBox);
  static constexpr size_t kLength = 140;
  using KivoProperty::KivoProperty;

  std::optional<uint16_t> selection() const { return p_.U16(4); }  // 0-based item index
  std::optional<uint16_t> firstItemId() const { return p_.U16(8); }
  std::optional<uint16_t> itemCount() const { return p_.U16(10); }
  // Property id of item k, when k is below the item count.
  std::optional<uint16_t> ItemId(uint16_t k) const {
    const auto first = firstItemId();
    const auto count = itemCount();
    if (!first || !count || k >= *count) return std::nullopt;
    return static_cast<uint16_t>(*first + k);
  }

  static std::vector<uint8_t> Build(uint16_t selection, uint16_t firstItemId, uint16_t itemCount,
                                    uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    StoreLE16(b.data() + 4, selection);
    StoreLE16(b.data() + 8, firstItemId);
    StoreLE16(b.data() + 10, itemCount);
    return b;
  }
  // The stored copy (stored length kept) with only the selection replaced.
  static std::optional<std::vector<uint8_t>> WithSelection(ByteView stored, uint16_t selection) {
    return WithField(stored, [&](PayloadCopy& c) { return c.PutU16(4, selection); });
  }
};

class KivoComboBoxItem : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoComboBoxItem);
  static constexpr size_t kLength = 140;
  static constexpr size_t kLabelBytes = 128;
  using KivoProperty::KivoProperty;

  // The property tied to this choice (for a filter selection, its `KivoSosFilterDesc`).
  std::optional<uint16_t> associatedId() const { return p_.U16(6); }
  std::string label() const { return p_.Text(12, kLabelBytes); }

  static std::vector<uint8_t> Build(uint16_t associatedId, const std::string& label,
                                    uint16_t flags = 0) {
    auto b = NewPayload(kLength, kTypeId, flags);
    StoreLE16(b.data() + 6, associatedId);
    PutTextField(b, 12, kLabelBytes, label);
    return b;
  }
};

}  // namespace kivo
