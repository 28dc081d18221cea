#include "runtime/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace qb::runtime
