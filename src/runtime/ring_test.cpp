#include "runtime/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qb::runtime {
namespace {

// Values come out in the order they went in across every wrap of the buffer
// and every growth, also a growth while the values wrap round its end; each
// value is destroyed once, whether taken or left in the ring at its end.
TEST(Ring, KeepsOrderAcrossWrapsAndGrowthAndDestroysEachValueOnce) {
  auto alive = std::make_shared<int>(0);
  {
    Ring<std::unique_ptr<std::string>> r;
    auto value = [&](int i) { return std::make_unique<std::string>(std::to_string(i)); };
    int in = 0, out = 0;
    // Fill and drain by turns with a rising, then falling, backlog.
    for (int backlog : {3, 1, 4, 9, 2, 17, 5, 33, 0}) {
      while (static_cast<int>(r.size()) < backlog) r.push_back(value(in++));
      while (static_cast<int>(r.size()) > backlog / 2) {
        ASSERT_EQ(*r.front(), std::to_string(out++));
        r.pop_front();
      }
    }
    EXPECT_EQ(r.size(), 0u);
    EXPECT_TRUE(r.empty());
    Ring<std::shared_ptr<int>> held;
    for (int i = 0; i < 10; ++i) held.push_back(alive);
    held.pop_front();
    EXPECT_EQ(alive.use_count(), 10);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

// A swap exchanges what two rings hold, wrapped or not, and each goes on
// in the room it was given; a clear destroys each value once and keeps room.
TEST(Ring, SwapExchangesValuesAndRoomAndClearEmpties) {
  auto alive = std::make_shared<int>(0);
  Ring<std::shared_ptr<int>> a, b;
  std::vector<int> seen;
  auto drain = [&](Ring<std::shared_ptr<int>>& r) {
    seen.clear();
    for (; !r.empty(); r.pop_front()) seen.push_back(r.front() == alive ? -1 : *r.front());
  };
  // a wraps round the end of its buffer: 4 slots, front at the third.
  for (int i = 0; i < 4; ++i) a.push_back(std::make_shared<int>(i));
  a.pop_front();
  a.pop_front();
  a.push_back(std::make_shared<int>(4));
  b.push_back(alive);
  a.swap(b);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 3u);
  b.push_back(std::make_shared<int>(5));
  b.push_back(std::make_shared<int>(6));  // grows while wrapped
  drain(b);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6}));
  a.push_back(alive);
  EXPECT_EQ(alive.use_count(), 3);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(alive.use_count(), 1);
  a.push_back(std::make_shared<int>(7));
  drain(a);
  EXPECT_EQ(seen, (std::vector<int>{7}));
}

}  // namespace
}  // namespace qb::runtime
