#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include "core/polytick/parkclock_testing.h"

namespace qb::core::uptime {
namespace {

using std::chrono::seconds;

TEST(UptimeTest, CountsSecondsFromTheSecondTickAndLosesMissedOnes) {
  auto& clock = polytick::testing::LeakedClock(runtime::WallTime(seconds(1000)));
  auto* c = new Counter();  // the task runs for ever
  EXPECT_EQ(c->Seconds(), 1u);
  c->Start(clock);
  ASSERT_TRUE(clock.AwaitParks(1));
  const std::pair<int, uint32_t> steps[] = {{1, 1}, {1, 2}, {1, 3}, {5, 4}, {1, 5}};
  for (const auto& [by, want] : steps) {
    ASSERT_TRUE(clock.Step(seconds(by)));
    EXPECT_EQ(c->Seconds(), want) << "after +" << by << "s";
  }
}

// The process's counter, which the program entry starts: 1 until it is
// started and through its first tick, then past 1 within two seconds. Nothing
// else in this test program starts it.
TEST(UptimeTest, ProcessCounterPassesOneWithinTwoSecondsOfStart) {
  auto& clock = polytick::testing::LeakedClock(runtime::WallTime(seconds(1000)));
  EXPECT_EQ(uptimeSeconds(), 1u);
  Start(clock);
  ASSERT_TRUE(clock.AwaitParks(1));
  EXPECT_EQ(uptimeSeconds(), 1u);
  ASSERT_TRUE(clock.Step(seconds(1)));
  EXPECT_EQ(uptimeSeconds(), 1u) << "the first tick only starts the count";
  ASSERT_TRUE(clock.Step(seconds(1)));
  EXPECT_EQ(uptimeSeconds(), 2u);
}

}  // namespace
}  // namespace qb::core::uptime
