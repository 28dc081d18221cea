#include "dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace qb::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(Checkpoint, AliveForFifteenSecondsAfterTheLastMark) {
  runtime::FakeClock clock;
  Checkpoint c(clock);
  EXPECT_FALSE(c.IsAlive());  // never set
  clock.Advance(1h);
  EXPECT_FALSE(c.IsAlive());

  c.SetCheckPoint();
  EXPECT_TRUE(c.IsAlive());
  clock.Advance(14900ms);
  EXPECT_TRUE(c.IsAlive());
  clock.Advance(100ms - 1ns);
  EXPECT_TRUE(c.IsAlive());
  clock.Advance(1ns);  // exactly 15 s
  EXPECT_FALSE(c.IsAlive());

  c.SetCheckPoint();  // a later mark renews it
  EXPECT_TRUE(c.IsAlive());
}

TEST(Checkpoint, WallClockStepsDoNotMatter) {
  runtime::FakeClock clock;
  Checkpoint c(clock);
  c.SetCheckPoint();
  clock.SetWall(clock.Now() - 24h);
  EXPECT_TRUE(c.IsAlive());
  clock.SetWall(clock.Now() + 48h);
  EXPECT_TRUE(c.IsAlive());
}

TEST(Checkpoint, ProcessWide) {
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
  EXPECT_TRUE(Default().IsAlive());
}

}  // namespace
}  // namespace qb::dbstatus
