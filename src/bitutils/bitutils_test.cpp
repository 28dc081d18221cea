#include "bitutils/bitutils.h"

#include <gtest/gtest.h>

#include "runtime/fault.h"

namespace qb::bitutils {
namespace {

TEST(SwitchEndianness, ReversesLowBytes) {
  EXPECT_EQ(SwitchEndianness(258, 2), 513u);
  EXPECT_EQ(SwitchEndianness(1, 3), 1u << 16);
  EXPECT_EQ(SwitchEndianness(258, 1), 2u);
  EXPECT_EQ(SwitchEndianness(0xFFFF, 0), 0u);
  EXPECT_EQ(SwitchEndianness(0x0102030405060708ULL, 8), 0x0807060504030201ULL);
  EXPECT_EQ(SwitchEndianness(0x0102030405060708ULL, 4), 0x08070605u);
}

TEST(SwitchEndianness, WidthAboveEightIsAFault) {
  try {
    SwitchEndianness(1, 9);
    FAIL();
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.message(), "length?");
  }
}

}  // namespace
}  // namespace qb::bitutils
