#include "queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <cmath>

#include "queryagent/filter/filter_testing.h"

namespace qb::queryagent::filter::probability {
namespace {

using testing::At;
using testing::FakeEvent;
using testing::FixedUniform;
using testing::kT0;

FakeEvent Family(uint64_t id) {
  FakeEvent ev;
  ev.queryID = id;
  return ev;
}

struct ProbabilityTest : ::testing::Test {
  FixedUniform u;
  ProbabilityFilter f{360.0, 7500, u};
};

TEST_F(ProbabilityTest, UnknownFamilyPickedOncePerSecond) {
  FakeEvent ev = Family(7);
  u.value = 0.0;  // the least willing draw
  EXPECT_EQ(f.Check(At(kT0), ev, 0), kSample);
  // Again in that second: passed over, and the sketch keeps the first time,
  // so a later second sees the elapsed time from kT0.
  EXPECT_EQ(f.Check(At(kT0), ev, 0), Result(0));
  u.value = 0.5;
  EXPECT_EQ(f.Check(At(kT0 + 179), ev, 0), Result(0));  // 179/360 < 0.5
}

TEST_F(ProbabilityTest, PickedWithChanceOfElapsedOverInterval) {
  struct Case {
    double u;
    bool picked;
  };
  for (const Case& c : std::vector<Case>{{0.4, false}, {0.5, true}, {0.6, true}}) {
    FixedUniform src;
    ProbabilityFilter pf(360.0, 7500, src);
    FakeEvent ev = Family(9);
    src.value = 0.99;
    ASSERT_EQ(pf.Check(At(kT0 - 180), ev, 0), kSample);
    src.value = c.u;
    EXPECT_EQ(pf.Check(At(kT0), ev, 0) == kSample, c.picked) << c.u;
  }
}

TEST_F(ProbabilityTest, UnimportantWaitsForTheWholeInterval) {
  FakeEvent ev = Family(11);
  u.value = 0.99;
  ASSERT_EQ(f.Check(At(kT0 - 359), ev, 0), kSample);
  EXPECT_EQ(f.Check(At(kT0), ev, kUnimportant), kUnimportant);
  // Not stored: one second later the elapsed time is the full interval.
  u.value = 0.0;
  EXPECT_EQ(f.Check(At(kT0 + 1), ev, kUnimportant), kUnimportant | kSample);
}

TEST_F(ProbabilityTest, FivePicksASecondInAllButEveryFamilyStored) {
  u.value = 0.99;
  for (uint64_t id = 1; id <= 6; ++id) {
    FakeEvent ev = Family(id);
    EXPECT_EQ(f.Check(At(kT0), ev, 0) == kSample, id <= 5) << id;
  }
  // All six were stored: each is passed over in that second.
  for (uint64_t id = 1; id <= 6; ++id) {
    FakeEvent ev = Family(id);
    EXPECT_EQ(f.Check(At(kT0), ev, 0), Result(0)) << id;
  }
  FakeEvent next = Family(100);
  EXPECT_EQ(f.Check(At(kT0 + 1), next, 0), kSample);  // a new second, a new budget
}

// What the filter remembers of the families seen in the current second
// holds for that second only, and for each family only.
TEST_F(ProbabilityTest, FamiliesSeenInASecondAreTheirsAndThatSecondsAlone) {
  u.value = 0.99;
  // Ids 1024 apart share a place in what the filter remembers.
  FakeEvent a = Family(5), b = Family(5 + 1024);
  EXPECT_EQ(f.Check(At(kT0), a, 0), kSample);
  EXPECT_EQ(f.Check(At(kT0), b, 0), kSample);
  EXPECT_EQ(f.Check(At(kT0), a, 0), Result(0));
  EXPECT_EQ(f.Check(At(kT0), b, 0), Result(0));
  ASSERT_EQ(f.Check(At(kT0 + 400), a, 0), kSample);
  // The clock steps back to kT0: `a` was last seen at kT0 + 400, so it is
  // considered again; `b` was last seen at kT0 and is passed over.
  EXPECT_EQ(f.Check(At(kT0), a, 0), kSample);
  EXPECT_EQ(f.Check(At(kT0), b, 0), Result(0));
}

TEST(ProbabilityNew, DummyWithoutIntervalOrSize) {
  auto isDummy = [](const FilterPtr& p) { return dynamic_cast<const DummyFilter*>(p.get()) != nullptr; };
  EXPECT_TRUE(isDummy(New(0.5, 7500)));
  EXPECT_TRUE(isDummy(New(360, 0)));
  EXPECT_TRUE(isDummy(New(std::nan(""), 7500)));
  EXPECT_FALSE(isDummy(New(1, 1)));
}

}  // namespace
}  // namespace qb::queryagent::filter::probability
