// Slots on a worker pool: tasks that want more slots than there are wait
// their turn, holders are never held up by the waiters, and a holder that
// asks again keeps its slot.

#include "runtime/slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "runtime/go.h"
#include "runtime/pool.h"
#include "runtime/signal.h"

namespace qb::runtime {
namespace {

constexpr std::chrono::seconds kSlotsLimit{20};

bool AwaitSlots(Signal& s) { return s.WaitUntil(SystemClock().Mono() + kSlotsLimit); }

TEST(Slots, AtMostTheirCountAreHeldAtOnceAndEveryTaskGetsOne) {
  // More workers than slots: the tasks that wait occupy workers, and the
  // holders must still get to the end of their steps.
  constexpr size_t kWorkers = 6, kCount = 2;
  constexpr int kTasks = 24;
  WorkerPool pool(kWorkers);
  Slots slots(kCount);
  std::atomic<int> holding{0}, most{0}, finished{0};
  Signal full, gate, all;
  std::vector<std::shared_ptr<Serial>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(GoSerial(
        "slot user",
        [&] {
          Slot slot;
          slot.Take(slots);
          slot.Take(slots);  // a holder that asks again does not wait
          const int now = ++holding;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (now == static_cast<int>(kCount) && !full.IsClosed()) full.Close();
          // The first holders stay until every slot is taken.
          (void)gate.WaitUntil(SystemClock().Mono() + kSlotsLimit);
          --holding;
          slot.Release();
          if (++finished == kTasks) all.Close();
          return false;
        },
        pool));
    tasks.back()->Wake();
  }
  ASSERT_TRUE(AwaitSlots(full));
  gate.Close();
  ASSERT_TRUE(AwaitSlots(all));
  EXPECT_EQ(most.load(), static_cast<int>(kCount));
  EXPECT_EQ(holding.load(), 0);
}

TEST(Slots, ASlotIsGivenBackWhenItGoesOrMoves) {
  Slots slots(1);
  {
    Slot a;
    a.Take(slots);
    Slot b(std::move(a));
    EXPECT_FALSE(a.Held());  // NOLINT(bugprone-use-after-move): a moved-from Slot holds nothing
    EXPECT_TRUE(b.Held());
    Slot c;
    c = std::move(b);
    EXPECT_TRUE(c.Held());
  }
  // Had the slot not come back, this would wait for ever; it runs on a task
  // of its own so that the test fails instead.
  Signal taken;
  Go("slot taker", [&] {
    {
      Slot d;
      d.Take(slots);
    }
    // Only once its slot is given back: the test's Slots goes when it ends.
    taken.Close();
  });
  EXPECT_TRUE(AwaitSlots(taken));
}

}  // namespace
}  // namespace qb::runtime
