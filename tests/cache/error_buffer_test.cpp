// Instrument error queue: identifiers, repeat dropping, newest-first taking, bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cache/ErrorBuffer.h"
#include "protocol/ByteView.h"

namespace {

// A KivoErrorMessage payload; `declaredLength` overrides the text length field.
std::vector<uint8_t> Payload(uint32_t level, uint32_t number, uint8_t o1, uint8_t o2, uint8_t o3,
                             const std::string& text, int declaredLength = -1) {
  std::vector<uint8_t> p(20 + text.size(), 0);
  p[0] = 1;
  kivo::StoreLE32(p.data() + 4, level);
  kivo::StoreLE32(p.data() + 8, number);
  p[12] = 0xEE;  // not interpreted
  p[13] = o1;
  p[14] = o2;
  p[15] = o3;
  kivo::StoreLE16(p.data() + 18,
                  static_cast<uint16_t>(declaredLength < 0 ? text.size() : declaredLength));
  for (size_t i = 0; i < text.size(); ++i) p[20 + i] = static_cast<uint8_t>(text[i]);
  return p;
}

kivo::ByteView View(const std::vector<uint8_t>& p) { return kivo::ByteView(p.data(), p.size()); }

TEST(ErrorMessage, UniqueIdentifier) {
  struct Case {
    uint32_t level, number;
    uint8_t o1, o2, o3;
    uint32_t uid;
  };
  const std::vector<Case> cases = {
      {5, 0, 0, 0, 0, 0x5},
      {5, 3, 0, 0, 0, 0x3005},
      {0x7F, 0, 0, 0, 0, 0x7F},
      {0x80, 0, 0, 0, 0, 0xFFFFFF80},        // level byte taken as signed
      {0xFF, 1, 2, 3, 4, 0xFFFFFFFF},        // 0xFF widens to all ones
      {0x1234506, 0, 0, 0, 0, 0x6},          // only the level's low byte counts
      {6, 0xFFFFF, 0, 0, 0, 0xFFFFF006},     // number shifted out above bit 31
      {0, 0, 0xFF, 0, 0, 0xFF00},
      {0, 0, 0, 0xFF, 0, 0x3FC0},
      {0, 0, 0, 0, 0xFF, 0xFF0},
      {0, 0, 1, 1, 1, 0x150},                // overlapping origins combine by OR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto p = Payload(c.level, c.number, c.o1, c.o2, c.o3, "x");
    EXPECT_EQ(ErrorMessage(View(p)).GetUID(), c.uid);
  }
}

TEST(ErrorMessage, FieldsLevelsAndComparison) {
  const auto p = Payload(6, 42, 1, 2, 3, "Front end lost");
  const ErrorMessage m(View(p));
  EXPECT_EQ(m.level, 6u);
  EXPECT_EQ(m.number, 42u);
  EXPECT_EQ(m.text, "Front end lost");
  EXPECT_TRUE(m == View(p));
  EXPECT_FALSE(m == View(Payload(6, 42, 1, 2, 3, "Front end lost!")));
  EXPECT_FALSE(m == View(Payload(6, 42, 1, 2, 4, "Front end lost")));
  EXPECT_FALSE(m == View(Payload(7, 42, 1, 2, 3, "Front end lost")));
  for (uint32_t level : {0u, 5u, 8u, 0x106u}) {
    EXPECT_FALSE(ErrorMessage(View(Payload(level, 0, 0, 0, 0, ""))).RequiresError()) << level;
  }
  for (uint32_t level : {6u, 7u}) {
    EXPECT_TRUE(ErrorMessage(View(Payload(level, 0, 0, 0, 0, ""))).RequiresError()) << level;
  }
}

TEST(ErrorMessage, ShortPayloadsReadOnlyWhatIsThere) {
  // Text longer than the payload is cut at its end; missing fields read as 0.
  const auto p = Payload(3, 9, 0, 0, 0, "abc", 500);
  EXPECT_EQ(ErrorMessage(View(p)).text, "abc");
  const auto cut = std::vector<uint8_t>(p.begin(), p.begin() + 10);
  const ErrorMessage m(View(cut));
  EXPECT_EQ(m.level, 3u);
  EXPECT_EQ(m.number, 0u);
  EXPECT_EQ(m.text, "");
  const ErrorMessage none{kivo::ByteView()};
  EXPECT_EQ(none.GetUID(), 0u);
  EXPECT_EQ(none.text, "");
}

TEST(ErrorBuffer, RepeatsAreQueuedOnceForTheLifeOfTheBuffer) {
  ErrorBuffer<1024> b;
  const auto w = Payload(5, 1, 0, 0, 0, "warm");
  for (int i = 0; i < 5; ++i) b.Push(View(w));
  EXPECT_EQ(b.Size(), 1);
  EXPECT_EQ(b.Pop().text, "warm");
  b.Push(View(w));
  EXPECT_EQ(b.Size(), 0);
  // Same identifier, different text: dropped too.
  b.Push(View(Payload(5, 1, 0, 0, 0, "other")));
  EXPECT_EQ(b.Size(), 0);
  EXPECT_TRUE(b.HaveUID(0x1005));
  EXPECT_FALSE(b.HaveUID(0x2005));
  // Every level 0xFF message shares one identifier.
  b.Push(View(Payload(0xFF, 1, 0, 0, 0, "a")));
  b.Push(View(Payload(0xFF, 2, 3, 0, 0, "b")));
  EXPECT_EQ(b.Size(), 1);
}

TEST(ErrorBuffer, NewestFirstAndOnlyTheNewest1024) {
  ErrorBuffer<1024> b;
  for (uint32_t i = 1; i <= 1030; ++i) b.Push(View(Payload(1, i, 0, 0, 0, std::to_string(i))));
  EXPECT_EQ(b.Size(), 1024);
  EXPECT_EQ(b.Pop().text, "1030");
  for (int i = 2; i < 1024; ++i) b.Pop();
  EXPECT_EQ(b.Pop().text, "7");
  EXPECT_EQ(b.Size(), 0);
  try {
    b.Pop();
    FAIL() << "pop of an empty queue";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No messages");
  }
  // Push and pop interleaved keep last-in first-out order across the ring's start.
  b.Push(View(Payload(1, 2000, 0, 0, 0, "x")));
  b.Push(View(Payload(1, 2001, 0, 0, 0, "y")));
  EXPECT_EQ(b.Pop().text, "y");
  EXPECT_EQ(b.Pop().text, "x");
}

TEST(ErrorBuffer, RememberedIdentifiersAreBounded) {
  ErrorBuffer<4> b;
  const size_t n = ErrorBuffer<4>::kMaxRememberedUIDs;
  for (uint32_t i = 0; i < n + 10; ++i) b.Push(View(Payload(1, i, 0, 0, 0, "")));
  EXPECT_EQ(b.Size(), 4);
  EXPECT_FALSE(b.HaveUID(0x1));          // the oldest ones are forgotten...
  EXPECT_TRUE(b.HaveUID((11u << 12) | 1));  // ...the recent ones remembered
  EXPECT_TRUE(b.HaveUID(((static_cast<uint32_t>(n) + 9) << 12) | 1));
}

}  // namespace
