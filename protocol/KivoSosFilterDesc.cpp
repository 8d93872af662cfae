/*
 * Converts second-order sections between double matrices of six columns per row, in row- or
 * column-major order, and the filter descriptor's little-endian float payload. Build caps the
 * sections at 255 because their count is one byte at 151; section and Sections read them back from
 * kHeadBytes on, one kSectionBytes slot each.
 */
#include "protocol/KivoSosFilterDesc.h"

namespace kivo {

std::vector<SosSection> SosSectionsFromMatrix(const double* matrix, size_t rows,
                                              MatrixOrder order) {
  std::vector<SosSection> out;
  if (matrix == nullptr) return out;
  out.reserve(rows);
  auto at = [&](size_t r, size_t c) {
    // Row-major places (r, c) at r*6 + c, column-major at c*rows + r; with 3 rows, (1, 4) is index
    // 10 or 13.
    return order == MatrixOrder::RowMajor ? matrix[r * 6 + c] : matrix[c * rows + r];
  };
  for (size_t r = 0; r < rows; ++r) {
    // Only columns 0, 1, 4 and 5 are kept, narrowed from double to float.
    out.push_back({static_cast<float>(at(r, 0)), static_cast<float>(at(r, 1)),
                   static_cast<float>(at(r, 4)), static_cast<float>(at(r, 5))});
  }
  return out;
}

std::vector<double> SosSectionsToMatrix(const std::vector<SosSection>& sections,
                                        MatrixOrder order) {
  const size_t rows = sections.size();
  std::vector<double> m(rows * 6);
  for (size_t r = 0; r < rows; ++r) {
    const SosSection& s = sections[r];
    const double row[6] = {s.b0, s.b1, s.b0, 1.0, s.a1, s.a2};
    for (size_t c = 0; c < 6; ++c) {
      m[order == MatrixOrder::RowMajor ? r * 6 + c : c * rows + r] = row[c];
    }
  }
  return m;
}

std::optional<SosSection> KivoSosFilterDesc::section(size_t j) const {
  // A missing section count reads as 0, so every index then answers nullopt.
  if (j >= sectionCount().value_or(0)) return std::nullopt;
  const size_t off = kHeadBytes + kSectionBytes * j;
  if (!p_.Has(off, kSectionBytes)) return std::nullopt;
  return SosSection{*p_.F32(off), *p_.F32(off + 4), *p_.F32(off + 8), *p_.F32(off + 12)};
}

std::vector<SosSection> KivoSosFilterDesc::Sections() const {
  std::vector<SosSection> out;
  const size_t count = sectionCount().value_or(0);
  for (size_t j = 0; j < count; ++j) {
    const auto s = section(j);
    // Stops at the first section missing from the stored bytes, so a truncated payload yields only
    // its leading sections.
    if (!s) break;
    out.push_back(*s);
  }
  return out;
}

std::vector<uint8_t> KivoSosFilterDesc::Build(const Fields& f) {
  const size_t count = f.sections.size() < 255 ? f.sections.size() : 255;
  auto b = NewPayload(WireLength(count), kTypeId, f.flags);
  PutTextField(b, 4, kLabelBytes, f.label);
  StoreLEFloat(&b[132], f.centerFrequency);
  StoreLEFloat(&b[136], f.lowCutoff);
  StoreLEFloat(&b[140], f.highCutoff);
  b[144] = f.centerOrder;
  b[145] = f.centerFlags;
  b[146] = f.lowOrder;
  b[147] = f.lowFlags;
  b[148] = f.highOrder;
  b[149] = f.highFlags;
  b[150] = f.maxSections;
  b[151] = static_cast<uint8_t>(count);
  for (size_t j = 0; j < count; ++j) {
    uint8_t* p = &b[kHeadBytes + kSectionBytes * j];
    StoreLEFloat(p, f.sections[j].b0);
    StoreLEFloat(p + 4, f.sections[j].b1);
    StoreLEFloat(p + 8, f.sections[j].a1);
    StoreLEFloat(p + 12, f.sections[j].a2);
  }
  return b;
}

}  // namespace kivo
