#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/fault.h"

namespace qb::core::ts {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TsTest, NowTruncatesToWholeSecondsAndWraps) {
  runtime::FakeClock clock(runtime::WallTime(seconds((int64_t{1} << 32) + 5) + milliseconds(999)));
  EXPECT_EQ(Now(clock), 5u);
  clock.SetWall(runtime::WallTime(seconds(1'700'000'000) + milliseconds(1)));
  EXPECT_EQ(Now(clock), 1'700'000'000u);
}

TEST(TsTest, TimeIsTheUtcSecond) {
  EXPECT_EQ(Time(0).time_since_epoch(), runtime::Duration(0));
  EXPECT_EQ(Time(4294967295u).time_since_epoch(), seconds(4294967295LL));
}

TEST(TsTest, RandomlyWithinIsReproducibleInsideThePeriod) {
  EXPECT_EQ(RandomlyWithin(125, 60), 126u);
  EXPECT_EQ(RandomlyWithinNext(120, 60), 126u);
  std::set<Ts> seen;
  for (Ts t = 120; t < 180; ++t) seen.insert(RandomlyWithin(t, 60, {5}));
  EXPECT_EQ(seen, std::set<Ts>{152});
  // A second salt changes nothing.
  EXPECT_EQ(RandomlyWithin(130, 60, {5, 99}), 152u);
}

TEST(TsTest, SeedAndResultWrapIn32Bits) {
  // Seed 2^32-1 + 2 hashes the bytes 00 00 00 01; the sum wraps past zero.
  EXPECT_EQ(RandomlyWithinNext(4294967295u, 60, {2}), 33u);
  EXPECT_EQ(RandomlyWithinNext(4294967236u, 60, {7}), 4294967288u);
  EXPECT_EQ(RandomlyWithinNext(1000, 1), 1000u);
}

TEST(TsTest, ZeroPeriodIsAFault) {
  EXPECT_THROW(RandomlyWithinNext(1000, 0), runtime::Fault);
  EXPECT_THROW(RandomlyWithin(1000, 0, {1}), runtime::Fault);
}

}  // namespace
}  // namespace qb::core::ts
