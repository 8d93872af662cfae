/*
 * Pins the exact bytes of a true KivoBool property payload.
 */
#include <gtest/gtest.h>

#include "protocol/KivoPayloads.h"

namespace kivo {
namespace {

TEST(Payloads, BoolGolden) {
  EXPECT_EQ(KivoBool::Build(true), (std::vector<uint8_t>{1, 3, 0, 0, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace kivo
