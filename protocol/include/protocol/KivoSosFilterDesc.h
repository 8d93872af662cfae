#pragma once
// `KivoSosFilterDesc`: a digital filter as second-order sections, 152 + 20 S bytes on the
// wire, and the conversion between its sections and an S x 6 matrix [b0 b1 b2 a0 a1 a2].
#include <vector>

#include "protocol/KivoProperty.h"

namespace kivo {

// One biquad as it travels: numerator (b0, b1, b0), denominator (1, a1, a2).
struct SosSection {
  float b0 = 0;
  float b1 = 0;
  float a1 = 0;
  float a2 = 0;
  bool operator==(const SosSection& o) const {
    return b0 == o.b0 && b1 == o.b1 && a1 == o.a1 && a2 == o.a2;
  }
};

// Element order of a section matrix held in a flat array.
enum class MatrixOrder { RowMajor, ColumnMajor };

// Matrix rows -> sections: takes columns 1, 2, 5 and 6 of each row (b2 and a0 are not read).
std::vector<SosSection> SosSectionsFromMatrix(const double* matrix, size_t rows,
                                              MatrixOrder order);
// Sections -> rows x 6 matrix, each row (b0, b1, b0, 1, a1, a2).
std::vector<double> SosSectionsToMatrix(const std::vector<SosSection>& sections,
                                        MatrixOrder order);

class KivoSosFilterDesc : public KivoProperty {
 public:
  static constexpr uint8_t kTypeId = TypeByte(KivoTypeId::KivoSosFilterDesc);
  static constexpr size_t kHeadBytes = 152;
  static constexpr size_t kLabelBytes = 128;
  static constexpr size_t kSectionBytes = 16;
  static constexpr uint8_t kCustomMaxSections = 6;  // what a custom filter built here declares
  // The longest filter a configuration packet can carry: (1020 - 12 - 152) / 20.
  static constexpr size_t kMaxWireSections = (kMaxPacketBytes - kHeaderBytes - kHeadBytes) / 20;
  using KivoProperty::KivoProperty;

  // Wire length for S sections: 152 + 20 S (16 S of sections, then 4 S of zero).
  static constexpr size_t WireLength(size_t sections) { return kHeadBytes + 20 * sections; }

  std::string label() const { return p_.Text(4, kLabelBytes); }
  std::optional<float> centerFrequency() const { return p_.F32(132); }
  std::optional<float> lowCutoff() const { return p_.F32(136); }
  std::optional<float> highCutoff() const { return p_.F32(140); }
  std::optional<uint8_t> centerOrder() const { return p_.U8(144); }
  std::optional<uint8_t> centerFlags() const { return p_.U8(145); }
  std::optional<uint8_t> lowOrder() const { return p_.U8(146); }
  std::optional<uint8_t> lowFlags() const { return p_.U8(147); }
  std::optional<uint8_t> highOrder() const { return p_.U8(148); }
  std::optional<uint8_t> highFlags() const { return p_.U8(149); }
  std::optional<uint8_t> maxSections() const { return p_.U8(150); }
  std::optional<uint8_t> sectionCount() const { return p_.U8(151); }  // S

  // Section j, when j is below S and its 16 bytes are stored.
  std::optional<SosSection> section(size_t j) const;
  // Every section that is both counted and stored, in order.
  std::vector<SosSection> Sections() const;
  // Those sections as rows (b0, b1, b0, 1, a1, a2).
  std::vector<double> ToMatrix(MatrixOrder order) const {
    return SosSectionsToMatrix(Sections(), order);
  }

  struct Fields {
    std::string label;
    float centerFrequency = 0;
    float lowCutoff = 0;
    float highCutoff = 0;
    uint8_t centerOrder = 0;
    uint8_t centerFlags = 0;
    uint8_t lowOrder = 0;
    uint8_t lowFlags = 0;
    uint8_t highOrder = 0;
    uint8_t highFlags = 0;
    uint8_t maxSections = kCustomMaxSections;
    std::vector<SosSection> sections;  // at most 255 are written
    uint16_t flags = 0;
  };
  // Exactly 152 + 20 S bytes; the 4 S bytes after the sections are zero.
  static std::vector<uint8_t> Build(const Fields& f);
};

}  // namespace kivo
