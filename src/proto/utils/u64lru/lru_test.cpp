#include "proto/utils/u64lru/lru.h"

#include <gtest/gtest.h>

#include "runtime/fault.h"

namespace qb::proto::utils::u64lru {
namespace {

TEST(LruTest, ZeroCapacityIsAFault) { EXPECT_THROW(Lru::New(0), runtime::Fault); }

TEST(LruTest, OrderRefreshAndEviction) {
  Lru l = Lru::New(3);
  EXPECT_EQ(l.String(), "");
  EXPECT_EQ(l.Push(1), (std::pair<ElemType, PushStatus>{0, PushStatus::kAdded}));
  l.Push(2);
  l.Push(3);
  EXPECT_EQ(l.String(), "3 2 1");
  EXPECT_TRUE(l.Refresh(1));
  EXPECT_EQ(l.String(), "1 3 2");
  EXPECT_EQ(l.Push(4), (std::pair<ElemType, PushStatus>{2, PushStatus::kEvicted}));
  EXPECT_EQ(l.String(), "4 1 3");
  EXPECT_EQ(l.Push(3), (std::pair<ElemType, PushStatus>{0, PushStatus::kRefreshed}));
  EXPECT_EQ(l.String(), "3 4 1");
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(l.Cap(), 3u);
}

TEST(LruTest, AbsentValuesChangeNothing) {
  Lru l = Lru::New(2);
  l.Push(5);
  l.Push(6);
  EXPECT_FALSE(l.Refresh(7));
  EXPECT_FALSE(l.Evict(7));
  EXPECT_EQ(l.String(), "6 5");
  EXPECT_TRUE(l.Evict(6));
  EXPECT_FALSE(l.Evict(6));
  EXPECT_EQ(l.String(), "5");
  // The freed room takes a new value without evicting.
  EXPECT_EQ(l.Push(8), (std::pair<ElemType, PushStatus>{0, PushStatus::kAdded}));
  EXPECT_EQ(l.String(), "8 5");
}

}  // namespace
}  // namespace qb::proto::utils::u64lru
