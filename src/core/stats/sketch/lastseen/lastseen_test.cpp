#include "core/stats/sketch/lastseen/lastseen.h"

#include <gtest/gtest.h>

#include "runtime/fault.h"

namespace qb::core::stats::sketch::lastseen {
namespace {

using V = std::vector<uint32_t>;

TEST(GetPrimesFrom, Cases) {
  struct Case {
    uint32_t x;
    int n;
    V want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 1, {2}},
      {2, 3, {2, 3, 5}},
      {3, 3, {3, 5, 7}},
      {4, 2, {5, 7}},
      {24, 3, {29, 31, 37}},
      {1498090, 5, {1498097}},  // the last prime of the table
      {1498112, 7, {}},
      {100, 0, {}},
      {0, 0, {}},
      {0, -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.x, c.n), c.want) << c.x << " " << c.n;
  }
}

TEST(GetPrimesFrom, AgreesWithTrialDivision) {
  auto isPrime = [](uint32_t v) {
    if (v < 2) return false;
    for (uint32_t d = 2; d * d <= v; ++d)
      if (v % d == 0) return false;
    return true;
  };
  for (uint32_t x : {0u, 1000u, 65521u, 1000000u, 1497000u}) {
    V got = GetPrimesFrom(x, 50);
    V want;
    for (uint32_t v = x; want.size() < 50 && v <= kPrimeTableLimit; ++v)
      if (isPrime(v)) want.push_back(v);
    EXPECT_EQ(got, want) << x;
  }
}

TEST(RowLengths, Sizes) {
  using A = std::array<uint32_t, kRows>;
  EXPECT_EQ(RowLengths(0), (A{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(1), (A{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(128), (A{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(RowLengths(1048588), (A{1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}));
  EXPECT_EQ(RowLengths(-5), (A{2, 3, 5, 7, 11, 13, 17}));
}

TEST(RowLengths, TooLargeIsAFault) {
  for (int n : {1048589, 1 << 30}) {
    try {
      RowLengths(n);
      FAIL() << n;
    } catch (const runtime::Fault& f) {
      EXPECT_STREQ(f.what(), "NewSketch unsupported size");
    }
  }
}

}  // namespace
}  // namespace qb::core::stats::sketch::lastseen
