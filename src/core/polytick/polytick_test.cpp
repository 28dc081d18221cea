#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include "core/polytick/parkclock_testing.h"

namespace qb::core::polytick {
namespace {

using runtime::WallTime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LeakedClock;
using testing::ParkCountingClock;

constexpr auto kSec = seconds(1);

// Starts a 1 s / 1 s ticker at wall 1000.3 s and steps to the aligned start
// (1001.0 s), so that every later Step(1s) makes exactly one tick.
struct Fixture {
  ParkCountingClock& clock = LeakedClock(WallTime(milliseconds(1'000'300)));
  std::shared_ptr<Ticker> t;

  Fixture() {
    t = New(kSec, kSec, clock);
    EXPECT_TRUE(clock.AwaitParks(1));
    EXPECT_TRUE(clock.Step(milliseconds(700)));
  }
  ~Fixture() { t->Stop(); }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clock.Step(kSec));
  }
};

std::optional<WallTime> Pending(Subscriber& s) {
  auto r = s.C().TryRecv();
  return r.ok() ? r.value : std::nullopt;
}

// Waits (bounded, real time) for the queue to close after draining it.
bool ClosesAfterDrain(Subscriber& s, int* ticks) {
  *ticks = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = s.C().RecvUntil(runtime::SystemClock().Mono() + seconds(10));
    if (r.closed()) return true;
    if (r.ok()) ++*ticks;
  }
  return false;
}

TEST(PolytickTest, AlignsToWholeSecondsAndTicksOncePerPeriod) {
  Fixture f;
  auto s = f.t->Subscribe("a");
  s->C();
  f.Tick();
  EXPECT_EQ(Pending(*s), WallTime(seconds(1002)));
  f.Tick();
  EXPECT_EQ(Pending(*s), WallTime(seconds(1003)));
  EXPECT_EQ(Pending(*s), std::nullopt);
  s->Unsubscribe();
}

TEST(PolytickTest, NegativeOffsetSkipsAlignment) {
  ParkCountingClock& clock = LeakedClock(WallTime(milliseconds(1'000'300)));
  auto t = New(kSec, -kSec, clock);
  auto s = t->Subscribe("a");
  s->C();
  ASSERT_TRUE(clock.AwaitParks(1));
  ASSERT_TRUE(clock.Step(kSec));
  EXPECT_EQ(Pending(*s), WallTime(milliseconds(1'001'300)));
  t->Stop();
  s->Unsubscribe();
}

TEST(PolytickTest, MissedDeadlinesAreSkippedNotBurst) {
  Fixture f;
  auto s = f.t->Subscribe("a");
  s->C();
  ASSERT_TRUE(f.clock.Step(milliseconds(3500)));  // 1004.5: one tick
  EXPECT_EQ(Pending(*s), WallTime(milliseconds(1'004'500)));
  ASSERT_TRUE(f.clock.Step(milliseconds(500)));  // back on schedule at 1005.0
  EXPECT_EQ(Pending(*s), WallTime(seconds(1005)));
  EXPECT_EQ(f.t->Dropped(), 0);
  s->Unsubscribe();
}

TEST(PolytickTest, NothingIsDeliveredBeforeC) {
  Fixture f;
  auto s = f.t->Subscribe("idle");
  f.Tick(5);
  EXPECT_EQ(Pending(*s), std::nullopt);
  EXPECT_EQ(f.t->Dropped(), 0);
  EXPECT_EQ(f.t->DroppedDetails().at("idle"), 0);
  s->Unsubscribe();
}

TEST(PolytickTest, UnreadTicksAreReplacedAndCounted) {
  Fixture f;
  auto s = f.t->Subscribe("slow");
  s->C();
  f.Tick(3);
  EXPECT_EQ(Pending(*s), WallTime(seconds(1004)));
  EXPECT_EQ(Pending(*s), std::nullopt);
  EXPECT_EQ(f.t->Dropped(), 2);
  EXPECT_EQ(f.t->DroppedDetails(), (std::map<std::string, int64_t>{{"slow", 2}, {"ticker", 2}}));
  s->Unsubscribe();
}

TEST(PolytickTest, ResubscribingReplacesAndKeepsTheDropCount) {
  Fixture f;
  auto first = f.t->Subscribe("a");
  first->C();
  f.Tick(2);  // one drop
  auto second = f.t->Subscribe("a");
  EXPECT_TRUE(first->C().IsClosed());
  EXPECT_FALSE(second->C().IsClosed());
  EXPECT_EQ(f.t->DroppedDetails(), (std::map<std::string, int64_t>{{"a", 1}, {"ticker", 1}}));
  // The replaced worker's Unsubscribe leaves its replacement alone.
  first->Unsubscribe();
  EXPECT_TRUE(f.t->IsSubscribed("a"));
  f.Tick();
  EXPECT_EQ(Pending(*second), WallTime(seconds(1004)));
  second->Unsubscribe();
  EXPECT_FALSE(f.t->IsSubscribed("a"));
}

TEST(PolytickTest, LateAndDrySubscriptionsHoldFinishUntilUnsubscribed) {
  Fixture f;
  auto early = f.t->Subscribe("early");
  f.t->Stop();
  EXPECT_TRUE(f.t->Stopped());
  EXPECT_TRUE(f.t->StopCh().IsClosed());
  auto late = f.t->Subscribe("late");
  auto dry = f.t->DrySubscribe("sniffer.Run.eth0");
  EXPECT_TRUE(late->C().IsClosed());
  EXPECT_TRUE(dry->C().IsClosed());
  early->Unsubscribe();
  EXPECT_FALSE(f.t->FinishCh().IsClosed());
  late->Unsubscribe();
  EXPECT_FALSE(f.t->FinishCh().IsClosed());
  dry->Unsubscribe();
  EXPECT_TRUE(f.t->FinishCh().IsClosed());
  dry->Unsubscribe();  // again: nothing more
  EXPECT_EQ(dry->Name(), "sniffer.Run.eth0");
}

TEST(PolytickTest, DrySubscriptionWhileRunningGetsNoTicks) {
  Fixture f;
  auto dry = f.t->DrySubscribe("d");
  dry->C();
  f.Tick();
  EXPECT_TRUE(dry->C().IsClosed());
  EXPECT_EQ(Pending(*dry), std::nullopt);
  dry->Unsubscribe();
}

TEST(PolytickTest, StopOnEmptyTableFinishesAtOnce) {
  Fixture f;
  auto s = f.t->Subscribe("a");
  s->C();
  f.Tick(2);
  s->Unsubscribe();
  f.t->Stop();
  EXPECT_TRUE(f.t->FinishCh().IsClosed());
  EXPECT_EQ(f.t->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 1}}));
}

TEST(PolytickTest, StopClosesStartedQueuesAndLastUnsubscribeFinishes) {
  Fixture f;
  auto a = f.t->Subscribe("a");
  auto b = f.t->Subscribe("b");
  a->C();
  b->C();
  f.Tick();
  f.t->Stop();
  EXPECT_FALSE(f.t->FinishCh().IsClosed());
  int ticks_a = 0, ticks_b = 0;
  EXPECT_TRUE(ClosesAfterDrain(*a, &ticks_a));
  EXPECT_TRUE(ClosesAfterDrain(*b, &ticks_b));
  EXPECT_LE(ticks_a, 2);  // the one queued before Stop, at most one more
  EXPECT_LE(ticks_b, 2);
  a->Unsubscribe();
  EXPECT_FALSE(f.t->FinishCh().IsClosed());
  b->Unsubscribe();
  EXPECT_TRUE(f.t->FinishCh().IsClosed());
}

TEST(PolytickTest, StopBeforeAlignmentEndsClosesQueues) {
  ParkCountingClock& clock = LeakedClock(WallTime(milliseconds(1'000'300)));
  auto t = New(kSec, kSec, clock);
  auto s = t->Subscribe("a");
  s->C();
  ASSERT_TRUE(clock.AwaitParks(1));
  t->Stop();
  int ticks = 0;
  EXPECT_TRUE(ClosesAfterDrain(*s, &ticks));
  EXPECT_EQ(ticks, 0);
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().IsClosed());
}

TEST(PolytickTest, SetPeriodDeliversEveryNthTickAndNukeCloses) {
  Fixture f;
  auto s = f.t->Subscribe("a");
  s->C();
  s->SetPeriod(2, 0);
  std::vector<bool> got;
  for (int i = 0; i < 4; ++i) {
    f.Tick();
    got.push_back(Pending(*s).has_value());
  }
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, true}));
  s->SetPeriod(0, 0);
  f.Tick(3);
  EXPECT_EQ(Pending(*s), std::nullopt);
  s->Nuke();
  EXPECT_TRUE(s->C().IsClosed());
  EXPECT_TRUE(f.t->IsSubscribed("a"));
  EXPECT_FALSE(s->NukedByDroppedRate());
  s->Unsubscribe();
}

TEST(PolytickTest, DropRateLimitNukesAfterAFullWindow) {
  Fixture f;
  auto s = f.t->Subscribe("a");
  s->C();
  s->NukeOnDroppedRate(40);  // needs at least 60% delivered
  // Reading every 4th tick records one delivery and one loss per 4 ticks (a
  // run of losses counts once): 50% once the window is full.
  for (int i = 0; i < 64 && !s->C().IsClosed(); ++i) {
    f.Tick();
    if (i % 4 == 3) Pending(*s);
  }
  EXPECT_TRUE(s->NukedByDroppedRate());
  EXPECT_TRUE(s->C().IsClosed());
  s->Unsubscribe();
}

TEST(PolytickDeathTest, ZeroPeriodFaultsOnTheClockTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        New(runtime::Duration(0), kSec);
        runtime::Signal never;
        never.Wait();
      },
      ::testing::ExitedWithCode(2), "integer divide by zero");
}

}  // namespace
}  // namespace qb::core::polytick
