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

TEST(UptimeTest, ProcessCounterStartsAtOne) { EXPECT_GE(uptimeSeconds(), 1u); }

}  // namespace
}  // namespace qb::core::uptime
