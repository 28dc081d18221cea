#include "core/uuid/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/fault.h"

namespace qb::core::uuid {
namespace {

using ::testing::MatchesRegex;

TEST(UuidTest, SizesGiveTwoHexDigitsPerByte) {
  EXPECT_THAT(Rand(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(Rand(4), MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(Rand(0), "");
  EXPECT_NE(Rand(), Rand());
  EXPECT_THROW(Rand(-1), runtime::Fault);
}

TEST(UuidTest, BytesAreWrittenFirstByteFirstInLowerCase) {
  RandomSource fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xa0 + i * 0x11);
    return runtime::Status();
  };
  EXPECT_EQ(Rand(4, fixed), "a0b1c2d3");
}

TEST(UuidTest, FailingSourceIsAFaultNotZeroDigits) {
  RandomSource failing = [](std::span<uint8_t>) { return runtime::Status(runtime::Error("no entropy")); };
  try {
    Rand(16, failing);
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_THAT(f.message(), ::testing::HasSubstr("no entropy"));
  }
  // Nothing is read for an empty identifier.
  EXPECT_EQ(Rand(0, failing), "");
}

}  // namespace
}  // namespace qb::core::uuid
