#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/fault.h"

namespace qb::core::stats::sketch::lastseen32 {
namespace {

std::vector<uint32_t> Rows(const Sketch& s) {
  std::vector<uint32_t> r;
  for (size_t i = 0; i < lastseen::kRows; ++i) r.push_back(s.RowLength(i));
  return r;
}

TEST(Lastseen32, RowsFromTheKeyCount) {
  struct Case {
    int n;
    std::vector<uint32_t> rows;
  };
  for (const Case& c : std::vector<Case>{{0, {2, 3, 5, 7, 11, 13, 17}},
                                         {1, {2, 3, 5, 7, 11, 13, 17}},
                                         {-5, {2, 3, 5, 7, 11, 13, 17}},
                                         {120, {173, 179, 181, 191, 193, 197, 199}},
                                         {128, {191, 193, 197, 199, 211, 223, 227}}}) {
    EXPECT_EQ(Rows(NewSketch(c.n)), c.rows) << c.n;
  }
  std::vector<uint32_t> big = Rows(NewSketch(7500));
  EXPECT_EQ(big.front(), 10723u);
  EXPECT_EQ(big.back(), 10781u);
  uint64_t cells = 0;
  for (uint32_t r : big) cells += r;
  EXPECT_EQ(cells, 75229u);
}

TEST(Lastseen32, UnsupportedSizeIsAFault) {
  EXPECT_NO_THROW(NewSketch(1048588));
  try {
    NewSketch(1048589);
    FAIL() << "no fault";
  } catch (const qb::runtime::Fault& f) {
    EXPECT_STREQ(f.what(), "NewSketch unsupported size");
  }
}

TEST(Lastseen32, UpdateLookupAndCollisions) {
  Sketch s = NewSketch(7500);
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 100));
  EXPECT_TRUE(s.Update(42, 100));
  EXPECT_EQ(s.Lookup(42), 100u);

  Sketch tiny = NewSketch(0);
  tiny.Update(0, 50);
  tiny.Update(2, 70);  // shares row 0 (2 mod 2 = 0) with key 0
  EXPECT_EQ(tiny.Lookup(0), 50u);
  EXPECT_EQ(tiny.Lookup(2), 70u);
  tiny.Update(7, 100);
  EXPECT_EQ(tiny.Lookup(7 + 510510), 100u);  // 510510 = 2·3·5·7·11·13·17: every row collides
}

TEST(Lastseen32, LookupAndUpdateOfAHalfWrittenKey) {
  Sketch s = NewSketch(0);
  s.Update(3, 40);  // cells of 3 in rows 0..6: 1,0,3,3,3,3,3
  // Key 1 shares row 0 (1 mod 2) and no other cell with 3.
  EXPECT_EQ(s.LookupAndUpdate(1, 9), 0u);
  EXPECT_EQ(s.Lookup(1), 9u);
  EXPECT_EQ(s.LookupAndUpdate(1, 12), 9u);
  // Key 3 lost its row-0 cell to 1, so it now looks seen at 12's cell min.
  EXPECT_EQ(s.Lookup(3), 12u);
}

TEST(Lastseen32, CopiesShareCellsAndResetEmptiesThem) {
  Sketch s = NewSketch(0);
  Sketch copy = s;
  copy.Update(5, 8);
  EXPECT_EQ(s.Lookup(5), 8u);
  s.Reset();
  EXPECT_EQ(copy.Lookup(5), 0u);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 0]\nModulus 3: [0 0 0]\nModulus 5: [0 0 0 0 0]\nModulus 7: [0 0 0 0 0 0 0]\n"
            "Modulus 11: [0 0 0 0 0 0 0 0 0 0 0]\nModulus 13: [0 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  s.Update(4, 3);
  EXPECT_EQ(s.String().substr(0, 35), "Modulus 2: [3 0]\nModulus 3: [0 3 0]");
}

}  // namespace
}  // namespace qb::core::stats::sketch::lastseen32
