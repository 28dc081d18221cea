#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <gtest/gtest.h>

#include "runtime/fault.h"

namespace qb::core::stats::sketch::lastseen32p {
namespace {

constexpr auto kNot = SeenCertainty::kNotSeen;
constexpr auto kMaybe = SeenCertainty::kMaybeSeen;
constexpr auto kSeen = SeenCertainty::kSeen;

void ExpectLookup(Lookup got, uint32_t value, SeenCertainty c) {
  EXPECT_EQ(got.value, value);
  EXPECT_EQ(got.certainty, c);
}

TEST(KeyCheckingSketch, Sizes) {
  EXPECT_EQ(NewSketch(128).RowLengths(), (std::array<uint32_t, 7>{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(NewSketch(128).Capacity(), 134u);
  EXPECT_EQ(NewSketch(1).Capacity(), 2u);
  EXPECT_THROW(NewSketch(1048589), runtime::Fault);
}

TEST(KeyCheckingSketch, FirstValueZeroBecomesOneAndValuesNeverFall) {
  Sketch s = NewSketch(128);
  ExpectLookup(s.LookupAndUpdate(7, 0), 0, kNot);
  ExpectLookup(s.LookupAndUpdate(7, 0), 1, kSeen);
  ExpectLookup(s.LookupAndUpdate(8, 100), 0, kNot);
  ExpectLookup(s.LookupAndUpdate(9, 50), 0, kNot);  // stored as 100
  ExpectLookup(s.LookupAndUpdate(9, 200), 100, kSeen);
  ExpectLookup(s.LookupAndUpdate(8, 10), 100, kSeen);  // stored as 200
  ExpectLookup(s.LookupAndUpdate(8, 10), 200, kSeen);
  EXPECT_EQ(s.UsedLower(), 3u);
  EXPECT_EQ(s.UsedUpper(), 3u);
}

TEST(KeyCheckingSketch, SharedLowBits) {
  const uint64_t a = 0x1234;
  // b has a's low 32 bits and a's cell in the first row (2^32 is even) but
  // not in the second (2^32 mod 3 is 1).
  const uint64_t b = a + (uint64_t{1} << 32);

  Sketch fresh = NewSketch(0);
  fresh.LookupAndUpdate(a, 10);
  ExpectLookup(fresh.LookupAndUpdate(b, 20), 0, kNot);  // its other cells are empty

  Sketch full = NewSketch(0);
  for (uint64_t k = 1; k <= 1000; ++k) full.LookupAndUpdate(k << 40 | k, static_cast<uint32_t>(k));
  full.LookupAndUpdate(a, 2000);
  ExpectLookup(full.LookupAndUpdate(b, 3000), 2000, kSeen);

  // With every cell taken and none carrying the key's low bits: the smallest
  // value among its cells.
  Sketch maybe = NewSketch(0);
  for (uint64_t k = 1; k <= 1000; ++k) maybe.LookupAndUpdate(k, static_cast<uint32_t>(k));
  const Lookup got = maybe.LookupAndUpdate(uint64_t{5000} << 32 | 5000, 6000);
  EXPECT_EQ(got.certainty, kMaybe);
  EXPECT_GE(got.value, 983u);  // the last 17 keys cover every residue of the longest row
  EXPECT_LE(got.value, 1000u);
  EXPECT_EQ(maybe.UsedUpper(), 1001u);  // every lookup was certainly or possibly new
}

TEST(KeyCheckingSketch, ResetKeepsCapacity) {
  Sketch s = NewSketch(3);
  s.LookupAndUpdate(1, 5);
  s.Reset();
  EXPECT_EQ(s.Capacity(), 4u);  // rows from 5: (7*5+9)/10
  EXPECT_EQ(s.UsedLower(), 0u);
  ExpectLookup(s.LookupAndUpdate(1, 0), 0, kNot);
  ExpectLookup(s.LookupAndUpdate(1, 0), 1, kSeen);
}

TEST(KeyCheckingSketch, String) {
  Sketch s = NewSketch(0);
  s.LookupAndUpdate(3, 1);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 4294967299]\n"
            "Modulus 3: [4294967299 0 0]\n"
            "Modulus 5: [0 0 0 4294967299 0]\n"
            "Modulus 7: [0 0 0 4294967299 0 0 0]\n"
            "Modulus 11: [0 0 0 4294967299 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 4294967299 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 4294967299 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qb::core::stats::sketch::lastseen32p
