#include "queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "queryagent/filter/filter_testing.h"

namespace qb::queryagent::filter::limit {
namespace {

using testing::At;
using testing::FakeEvent;
using testing::kT0;

constexpr Result kSI = kSample | kImportant;

FakeEvent Family(uint64_t id) {
  FakeEvent ev;
  ev.queryID = id;
  return ev;
}

TEST(LimitFilter, AtMostMaxImportantSamplesAMinute) {
  LimitFilter f(120);
  const int64_t minute = kT0 / 60 * 60;
  for (uint64_t id = 1; id <= 120; ++id) {
    FakeEvent ev = Family(id);
    ASSERT_EQ(f.Check(At(minute + static_cast<int64_t>(id % 60)), ev, kSI), kSI) << id;
  }
  FakeEvent ev = Family(121);
  EXPECT_EQ(f.Check(At(minute + 59), ev, kSI), kImportant | kRateLimited);
  // The next minute has a full budget again.
  EXPECT_EQ(f.Check(At(minute + 60), ev, kSI), kSI);
  EXPECT_EQ(f.remaining(), 119u);
}

TEST(LimitFilter, OnePerFamilyAMinuteWithoutSpendingTheBudget) {
  LimitFilter f(120);
  FakeEvent ev = Family(5);
  EXPECT_EQ(f.Check(At(kT0), ev, kSI), kSI);
  EXPECT_EQ(f.Check(At(kT0 + 1), ev, kSI), Result(0x14));
  EXPECT_EQ(f.remaining(), 119u);
  EXPECT_EQ(f.Check(At(kT0 + 60), ev, kSI), kSI);
}

TEST(LimitFilter, AuditedSamplesHaveTheirOwnBudget) {
  LimitFilter f(120);
  FakeEvent ev = Family(5);
  const Result audit = kSI | kAuditBit;
  EXPECT_EQ(f.Check(At(kT0), ev, audit), audit);
  EXPECT_EQ(f.Check(At(kT0 + 1), ev, audit), audit);
  EXPECT_EQ(f.auditedRemaining(), 118u);
  EXPECT_EQ(f.remaining(), 120u);
}

TEST(LimitFilter, OnlyImportantSamplesAreLimited) {
  LimitFilter f(1);
  FakeEvent a = Family(1), b = Family(2);
  EXPECT_EQ(f.Check(At(kT0), a, kSI), kSI);
  EXPECT_EQ(f.Check(At(kT0), b, kSample), kSample);
  EXPECT_EQ(f.Check(At(kT0), b, kImportant), kImportant);
  EXPECT_EQ(f.Check(At(kT0), b, kSI), kImportant | kRateLimited);
  EXPECT_TRUE(dynamic_cast<const DummyFilter*>(New(0).get()));
  EXPECT_FALSE(dynamic_cast<const DummyFilter*>(New(1).get()));
}

}  // namespace
}  // namespace qb::queryagent::filter::limit
