// Serial tasks on a worker pool and their timers: order and exclusion per
// task, wake-ups that are neither lost nor doubled, turns for every task, and
// alarms on a hand-driven clock.

#include "runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/signal.h"

namespace qb::runtime {
namespace {

constexpr std::chrono::seconds kLimit{20};

bool Await(Signal& s) { return s.WaitUntil(SystemClock().Mono() + kLimit); }

// A task fed by a queue, as a connection's task is fed by its packets.
struct Fed {
  Chan<int> in{16};
  std::shared_ptr<Serial> task;
  std::vector<int> seen;
  std::atomic<bool> inStep{false};
  std::atomic<int> overlaps{0};
  Signal done;
};

// Both idle waits: workers that spin before they sleep and workers that
// sleep at once (one processor) lose no wake.
TEST(SerialTasks, EachTaskTakesItsInputInOrderOneStepAtATime) {
  for (IdleWait idle : {IdleWait::kSpinThenSleep, IdleWait::kSleep}) {
    SCOPED_TRACE(idle == IdleWait::kSleep ? "sleep at once" : "spin, then sleep");
    WorkerPool pool(4, idle);
    constexpr int kTasks = 40, kValues = 2000;
    std::vector<std::unique_ptr<Fed>> fed;
    for (int i = 0; i < kTasks; ++i) {
      auto f = std::make_unique<Fed>();
      Fed* p = f.get();
      f->task = GoSerial(
          "fed",
          [p] {
            if (p->inStep.exchange(true)) ++p->overlaps;
            bool more = true;
            // A step takes a few values at most, so tasks keep changing workers.
            for (int n = 0; n < 3 && more; ++n) {
              RecvResult<int> r = p->in.TryRecv();
              if (!r.ok()) break;
              if (*r.value < 0) {
                more = false;
              } else {
                p->seen.push_back(*r.value);
              }
            }
            if (more && p->in.Len() > 0) p->task->Wake();
            p->inStep.store(false);
            if (!more) p->done.Close();
            return more;
          },
          pool);
      fed.push_back(std::move(f));
    }
    // Two producers, each feeding half the tasks, interleaved.
    auto produce = [&](size_t first) {
      for (int v = 0; v <= kValues; ++v) {
        for (size_t i = first; i < kTasks; i += 2) {
          fed[i]->in.Send(v == kValues ? -1 : v);
          fed[i]->task->Wake();
        }
      }
    };
    std::thread a(produce, 0u), b(produce, 1u);
    a.join();
    b.join();
    for (auto& f : fed) {
      ASSERT_TRUE(Await(f->done));
      EXPECT_EQ(f->overlaps.load(), 0);
      ASSERT_EQ(f->seen.size(), static_cast<size_t>(kValues));
      for (size_t v = 0; v < f->seen.size(); ++v) ASSERT_EQ(f->seen[v], static_cast<int>(v));
    }
  }
}

// Holder occupies the only worker of a pool until released.
struct Holder {
  Signal entered, released;
  std::shared_ptr<Serial> task;
  explicit Holder(WorkerPool& pool)
      : task(GoSerial(
            "holder",
            [this] {
              entered.Close();
              released.Wait();
              return false;
            },
            pool)) {}
};

TEST(SerialTasks, WakesWhileAStepIsDueCoalesceAndWakesDuringAStepAreKept) {
  WorkerPool pool(1);
  Holder holder(pool);
  holder.task->Wake();
  ASSERT_TRUE(Await(holder.entered));

  std::atomic<int> steps{0};
  std::mutex mu;
  std::vector<std::string> order;  // one worker: no two entries at once, but guarded for the checker
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(s);
  };
  Signal first, second;
  Signal inFirst, letFirstGo;
  auto t = GoSerial(
      "counted",
      [&] {
        const int n = ++steps;
        note("t" + std::to_string(n));
        if (n == 1) {
          inFirst.Close();
          letFirstGo.Wait();
          first.Close();
        }
        if (n == 2) second.Close();
        return true;
      },
      pool);
  // Queued behind the holder: three wakes ask for one step.
  t->Wake();
  t->Wake();
  t->Wake();
  // Then a marker task, queued after it.
  Signal marker;
  auto m = GoSerial(
      "marker",
      [&] {
        note("m");
        marker.Close();
        return false;
      },
      pool);
  m->Wake();
  holder.released.Close();
  ASSERT_TRUE(Await(inFirst));
  // A wake during the step asks for one more after it.
  t->Wake();
  letFirstGo.Close();
  ASSERT_TRUE(Await(first));
  ASSERT_TRUE(Await(second));
  ASSERT_TRUE(Await(marker));
  // The marker ran between the two steps: the second waited its turn.
  EXPECT_EQ(steps.load(), 2);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"t1", "m", "t2"}));
  }

  // An ended task takes no more steps.
  Signal after;
  auto last = GoSerial(
      "after",
      [&] {
        after.Close();
        return false;
      },
      pool);
  m->Wake();
  last->Wake();
  ASSERT_TRUE(Await(after));
  EXPECT_TRUE(m->Ended());
}

TEST(SerialTasks, ATaskThatKeepsWakingItselfLetsOthersRun) {
  WorkerPool pool(1);
  std::atomic<bool> stop{false};
  std::atomic<int> spins{0};
  std::shared_ptr<Serial> busy;
  busy = GoSerial(
      "busy",
      [&] {
        ++spins;
        if (stop.load()) return false;
        busy->Wake();
        return true;
      },
      pool);
  Signal ran;
  auto other = GoSerial(
      "other",
      [&] {
        stop.store(true);
        ran.Close();
        return false;
      },
      pool);
  busy->Wake();
  other->Wake();
  ASSERT_TRUE(Await(ran));
  const auto deadline = SystemClock().Mono() + kLimit;
  while (!busy->Ended() && SystemClock().Mono() < deadline) std::this_thread::yield();
  ASSERT_TRUE(busy->Ended());
  EXPECT_GE(spins.load(), 1);
}

// A step held up (by a full output queue, say) keeps its worker; tasks woken
// meanwhile, one after another, must still run on the other worker, also
// once that worker has gone to sleep while the held step was going on,
// whether it spun first or not.
TEST(SerialTasks, AStepHeldUpLeavesTasksWokenLaterRunning) {
  for (IdleWait idle : {IdleWait::kSpinThenSleep, IdleWait::kSleep}) {
    SCOPED_TRACE(idle == IdleWait::kSleep ? "sleep at once" : "spin, then sleep");
    WorkerPool pool(2, idle);
    Signal entered, release, heldDone;
    auto held = GoSerial(
        "held",
        [&] {
          entered.Close();
          release.Wait();
          heldDone.Close();
          return false;
        },
        pool);
    // Both workers asleep first: the one left asleep has no watch to keep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    held->Wake();
    ASSERT_TRUE(Await(entered));
    for (int i = 0; i < 5; ++i) {
      Signal ran;
      auto t = GoSerial(
          "later",
          [&] {
            ran.Close();
            return false;
          },
          pool);
      t->Wake();
      ASSERT_TRUE(Await(ran)) << "task " << i;
      // Long enough for the free worker to spin out and sleep before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release.Close();
    ASSERT_TRUE(Await(heldDone));
  }
}

TEST(SerialTasks, ManyShortTasksOnTheDefaultPool) {
  constexpr int kTasks = 20000;
  std::atomic<int> left{kTasks};
  Signal all;
  std::vector<std::shared_ptr<Serial>> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(GoSerial("short", [&] {
      if (--left == 0) all.Close();
      return false;
    }));
    tasks.back()->Wake();
  }
  ASSERT_TRUE(Await(all));
  EXPECT_EQ(DefaultPool().Size(), Processors());
}

TEST(Timers, AnAlarmWakesItsTaskOnceTheClockReachesIt) {
  WorkerPool pool(1);
  FakeClock clock;
  std::atomic<int> steps{0};
  Signal woke;
  auto t = GoSerial(
      "timed",
      [&] {
        ++steps;
        woke.Close();
        return true;
      },
      pool);
  Timers timers(clock);
  const MonoTime t0 = clock.Mono();
  timers.WakeAt(t, t0 + std::chrono::milliseconds(300));
  // A later alarm replaces the first one.
  timers.WakeAt(t, t0 + std::chrono::milliseconds(500));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::milliseconds(300));
  // Not due: the timers' task parks again for the alarm that stands.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(steps.load(), 0);
  clock.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(Await(woke));
  EXPECT_EQ(steps.load(), 1);

  // Cancelling the last alarm takes the timers' task off the clock at once.
  timers.WakeAt(t, clock.Mono() + std::chrono::seconds(1));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  timers.Cancel(*t);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(Timers, AlarmsOfSeveralTasksFireInDeadlineOrder) {
  WorkerPool pool(1);
  FakeClock clock;
  std::mutex mu;
  std::vector<int> order;
  Signal both;
  std::vector<std::shared_ptr<Serial>> tasks;
  tasks.reserve(3);
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(GoSerial(
        "timed",
        [&, i] {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(i);
          if (order.size() == 2) both.Close();
          return false;
        },
        pool));
  }
  Timers timers(clock);
  const MonoTime t0 = clock.Mono();
  timers.WakeAt(tasks[0], t0 + std::chrono::milliseconds(30));
  timers.WakeAt(tasks[1], t0 + std::chrono::milliseconds(10));
  timers.WakeAt(tasks[2], t0 + std::chrono::milliseconds(20));
  timers.Cancel(*tasks[2]);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(Await(both));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

TEST(Timers, TheTimersOutliveTheirClockOnceNoAlarmIsSet) {
  WorkerPool pool(1);
  auto t = GoSerial(
      "timed", [] { return false; }, pool);
  auto clock = std::make_unique<FakeClock>();
  Timers timers(*clock);
  timers.WakeAt(t, clock->Mono() + std::chrono::seconds(1));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  timers.Cancel(*t);
  clock.reset();  // gone before the timers that used it, as in a test's teardown
}

}  // namespace
}  // namespace qb::runtime
