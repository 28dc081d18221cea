#include "proto/utils/u64dllist/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/fault.h"

namespace qb::proto::utils::u64dllist {
namespace {

using runtime::Fault;

// Values from front to back, checking that the circle is linked both ways.
std::vector<ElemType> Walk(const List& l) {
  std::vector<ElemType> out;
  if (l.Front() == kNone) return out;
  IdxType i = l.Front();
  for (IdxType steps = 0; steps < l.Cap() + 1; ++steps) {
    out.push_back(l.Get(i));
    EXPECT_EQ(l.Prev(l.Next(i)), i);
    i = l.Next(i);
    if (i == l.Front()) break;
  }
  EXPECT_EQ(out.size(), l.Len());
  return out;
}

template <typename F>
void ExpectFault(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no fault, expected " << text;
  } catch (const Fault& e) {
    EXPECT_EQ(e.message(), text);
  }
}

TEST(ListTest, ZeroCapacityIsAFault) {
  ExpectFault([] { List::New(0); }, "invalid list capacity");
}

TEST(ListTest, CapacityOne) {
  List l = List::New(1);
  EXPECT_EQ(l.PushBack(7), 0u);
  EXPECT_EQ(l.Prev(0), 0u);
  EXPECT_EQ(l.Next(0), 0u);
  EXPECT_TRUE(l.IsFull());
  Forced f = l.ForceBack(8);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evictedIdx, 0u);
  EXPECT_EQ(f.evicted, 7u);
  EXPECT_EQ(Walk(l), std::vector<ElemType>{8});
}

TEST(ListTest, IndexesAreHandedOutInOrderAndFreedOnesReusedLastFreedFirst) {
  List l = List::New(4);
  for (ElemType v = 10; v < 14; ++v) EXPECT_EQ(l.PushBack(v), v - 10);
  EXPECT_EQ(l.Remove(1), 11u);
  EXPECT_EQ(l.Remove(2), 12u);
  EXPECT_EQ(l.PushBack(20), 2u);
  EXPECT_EQ(l.PushBack(21), 1u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{10, 13, 20, 21}));
}

TEST(ListTest, ForceBackOnAListNotFull) {
  List l = List::New(2);
  Forced f = l.ForceBack(5);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evictedIdx, kNone);
  EXPECT_EQ(f.evicted, 0u);
}

TEST(ListTest, ForceBackEvictsTheFrontAndReusesItsIndex) {
  List l = List::New(3);
  l.PushBack(1);
  l.PushBack(2);
  l.PushBack(3);
  l.MoveToBack(0);  // 2 3 1
  Forced f = l.ForceBack(4);
  EXPECT_EQ(f.evictedIdx, 1u);
  EXPECT_EQ(f.evicted, 2u);
  EXPECT_EQ(f.idx, 1u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{3, 1, 4}));
}

TEST(ListTest, RemoveFrontAndLast) {
  List l = List::New(3);
  l.PushBack(1);
  l.PushBack(2);
  l.Remove(0);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(Walk(l), std::vector<ElemType>{2});
  l.Remove(1);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_TRUE(Walk(l).empty());
}

TEST(ListTest, MoveToBack) {
  List l = List::New(4);
  for (ElemType v = 0; v < 4; ++v) l.PushBack(v);
  l.MoveToBack(3);  // the back: nothing changes
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{0, 1, 2, 3}));
  l.MoveToBack(0);  // the front: only the circle turns
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{1, 2, 3, 0}));
  l.MoveToBack(2);  // the middle
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{1, 3, 0, 2}));
}

TEST(ListTest, MisuseFaultsWithoutTouchingMemory) {
  List l = List::New(2);
  ExpectFault([&] { l.Remove(0); }, "Remove and item not present");
  ExpectFault([&] { l.Get(1); }, "Get with invalid idx");
  EXPECT_THROW(l.MoveToBack(0), Fault);  // empty list
  l.PushBack(1);
  l.PushBack(2);
  EXPECT_THROW(l.PushBack(3), Fault);  // full list
  l.Remove(0);
  ExpectFault([&] { l.Get(0); }, "Get with invalid idx");
  ExpectFault([&] { l.Remove(0); }, "Remove and item not present");
  EXPECT_THROW(l.Get(kNone), Fault);
  EXPECT_EQ(Walk(l), std::vector<ElemType>{2});
}

TEST(ListTest, InitEmpties) {
  List l = List::New(3);
  l.PushBack(1);
  l.PushBack(2);
  l.Remove(0);
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), kNone);
  // Every node is free again, whether it was in use or not.
  for (IdxType i = 0; i < 3; ++i) {
    ExpectFault([&] { l.Get(i); }, "Get with invalid idx");
    ExpectFault([&] { l.Remove(i); }, "Remove and item not present");
    EXPECT_EQ(l.Next(i), kNone);
  }
  EXPECT_THROW(l.Next(3), Fault);
  // Indexes are handed out in order again, then freed ones reused.
  EXPECT_EQ(l.PushBack(9), 0u);
  EXPECT_EQ(l.PushBack(8), 1u);
  l.Remove(0);
  EXPECT_EQ(l.PushBack(7), 0u);
  EXPECT_EQ(l.PushBack(6), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_THROW(l.PushBack(5), Fault);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{8, 7, 6}));
}

TEST(ListTest, MovingANodeNeverUsedIsAFault) {
  List l = List::New(4);
  l.PushBack(1);
  l.PushBack(2);
  ExpectFault([&] { l.MoveToBack(3); }, "index out of range [4294967295] with length 4");
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{1, 2}));
}

}  // namespace
}  // namespace qb::proto::utils::u64dllist
