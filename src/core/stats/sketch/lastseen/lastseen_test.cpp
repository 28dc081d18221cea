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

// The whole table against a sieve of Eratosthenes over the same range: a
// prime missed or a composite let through anywhere would change the row
// lengths of some sketch size.
TEST(GetPrimesFrom, WholeTableAgreesWithASieve) {
  std::vector<bool> composite(kPrimeTableLimit + 1);
  V want;
  for (uint32_t v = 2; v <= kPrimeTableLimit; ++v) {
    if (composite[v]) continue;
    want.push_back(v);
    for (uint64_t m = uint64_t{v} * v; m <= kPrimeTableLimit; m += v) composite[m] = true;
  }
  // Asking for one more than there are shows the table ends where it should.
  EXPECT_EQ(GetPrimesFrom(0, static_cast<int>(want.size()) + 1), want);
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

// The sketches place keys by Modulus: a single key placed otherwise than
// by % would move every family's cells.
TEST(Modulus, AgreesWithTheRemainder) {
  std::vector<uint32_t> lengths = {1, 2, 3, 7, 191, 10711, 1498097, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFB, 0xFFFFFFFF};
  for (int n : {1, 128, 7500, 1048588}) {
    for (uint32_t d : RowLengths(n)) lengths.push_back(d);
  }
  std::vector<uint64_t> keys = {
      0, 1, 2, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF};
  uint64_t x = 0x9E3779B97F4A7C15;  // a fixed xorshift stream of keys
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(x);
  }
  for (uint32_t d : lengths) {
    const Modulus mod(d);
    // Around the multiples of d as well, where a rounding fault would show.
    for (uint64_t k :
         {uint64_t{d} - 1, uint64_t{d}, uint64_t{d} + 1, uint64_t{d} * 0xFFFFFFFF, uint64_t{d} * 0xFFFFFFFF - 1}) {
      ASSERT_EQ(mod(k), k % d) << k << " % " << d;
    }
    for (uint64_t k : keys) ASSERT_EQ(mod(k), k % d) << k << " % " << d;
  }
}

}  // namespace
}  // namespace qb::core::stats::sketch::lastseen
