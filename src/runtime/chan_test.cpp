#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/ring.h"
#include "runtime/select.h"
#include "runtime/signal.h"

namespace qb::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedFifoAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.TryRecv().closed());
}

TEST(Chan, SendOnClosedRaisesQueueClosed) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_THROW(ch.Send(1), QueueClosed);
  EXPECT_THROW((void)ch.TrySend(1), QueueClosed);

  Chan<int> full(1);
  full.Send(1);
  std::atomic<bool> raised{false};
  std::thread sender([&] {
    try {
      full.Send(2);
    } catch (const QueueClosed&) {
      raised = true;
    }
  });
  std::this_thread::sleep_for(20ms);
  full.Close();
  sender.join();
  EXPECT_TRUE(raised);
}

TEST(Chan, RecvUntilTimesOutOnFakeClock) {
  FakeClock clock;
  Chan<int> ch(1);
  RecvResult<int> r{RecvStatus::kEmpty, std::nullopt};
  std::thread reader([&] { r = ch.RecvUntil(clock.Mono() + 50ms, clock); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(49ms);
  clock.Advance(1ms);
  reader.join();
  EXPECT_EQ(r.status, RecvStatus::kTimedOut);
}

TEST(Chan, RecvUntilGetsValueSentWhileWaiting) {
  FakeClock clock;
  Chan<int> ch(1);
  RecvResult<int> r{RecvStatus::kEmpty, std::nullopt};
  std::thread reader([&] { r = ch.RecvUntil(clock.Mono() + 50ms, clock); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ch.Send(7);
  reader.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 7);
}

// Writers feeds a queue from writer threads that each send (their number,
// 0), (their number, 1) ... up to `each` values, and checks that each
// writer's values are taken in its own order and all of them. Its end closes
// the queue, so a writer left blocked ends too and the count falls short.
struct Writers {
  using Value = std::pair<size_t, int>;
  Writers(size_t capacity, size_t writers, int perWriter) : ch(capacity), next(writers, 0), each(perWriter) {
    for (size_t w = 0; w < writers; ++w) {
      threads.emplace_back([this, w] {
        try {
          for (int i = 0; i < each; ++i) ch.Send({w, i});
        } catch (const QueueClosed&) {
        }
      });
    }
  }
  ~Writers() {
    ch.Close();
    for (auto& t : threads) t.join();
    for (int n : next) EXPECT_EQ(n, each);
  }
  int All() const { return static_cast<int>(next.size()) * each; }
  void Took(const Value& v) { EXPECT_EQ(v.second, next[v.first]++); }

  Chan<Value> ch;
  std::vector<int> next;
  const int each;
  std::vector<std::thread> threads;
};

TEST(Chan, ManyWritersKeepTheirOrder) {
  Writers ws(8, 4, 1000);
  for (int n = 0; n < ws.All(); ++n) {
    auto v = ws.ch.Recv();
    ASSERT_TRUE(v);
    ws.Took(*v);
  }
}

// Readers that wait for a run of values before they wake must still get a
// lone value: each value is answered before the next is sent, so every one
// finds its readers lingering or asleep. A lost wake hangs the test.
TEST(Chan, LoneValuesReachWaitingReaders) {
  for (size_t cap : {1u, 3u, 8u, 1024u}) {
    for (int readers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "capacity " << cap << ", readers " << readers);
      Chan<int> ch(cap), answers(1);
      std::vector<std::thread> rs;
      rs.reserve(static_cast<size_t>(readers));
      for (int r = 0; r < readers; ++r) {
        rs.emplace_back([&] {
          while (auto v = ch.Recv()) answers.Send(*v);
        });
      }
      for (int i = 0; i < 300; ++i) {
        ch.Send(i);
        EXPECT_EQ(answers.Recv(), i);
      }
      ch.Close();
      for (auto& t : rs) t.join();
    }
  }
}

TEST(Chan, RunsKeepBoundsOrderAndClose) {
  Chan<int> ch(4);
  const int vs[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ch.TrySendSome(vs, 3), 3u);
  EXPECT_EQ(ch.Room(), 1u);
  EXPECT_EQ(ch.TrySendSome(vs + 3, 3), 1u);
  EXPECT_EQ(ch.TrySendSome(vs, 1), 0u);

  std::vector<int> got{0};
  EXPECT_EQ(ch.TryRecvBatch(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(ch.TrySend(7));
  ch.Close();
  EXPECT_THROW((void)ch.TrySendSome(vs, 1), QueueClosed);
  got.clear();
  EXPECT_TRUE(ch.RecvBatch(got, 10));
  EXPECT_EQ(got, (std::vector<int>{4, 7}));
  EXPECT_FALSE(ch.RecvBatch(got, 10));
  EXPECT_EQ(ch.TryRecvBatch(got, 10), 0u);
}

// A run taken into a ring keeps the queue's order and bound whichever way it
// is taken: by exchanging storage (an empty ring and the whole queue), or
// value by value (a ring that holds values already, or a bound short of the
// queue). What the ring held stays in front.
TEST(Chan, RunsTakenIntoARingKeepOrderAndBound) {
  struct Case {
    const char* name;
    std::vector<int> held;  // in the ring before
    size_t max;
    std::vector<int> ring;  // after
    size_t left;            // in the queue after
  };
  const Case cases[] = {
      {"the whole queue into an empty ring", {}, 10, {1, 2, 3, 4, 5}, 0},
      {"the whole queue, bounded by its length", {}, 5, {1, 2, 3, 4, 5}, 0},
      {"part of the queue", {}, 2, {1, 2}, 3},
      {"after what the ring holds", {8, 9}, 10, {8, 9, 1, 2, 3, 4, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(5);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(ch.TrySend(i));
    Ring<int> ring;
    for (int v : c.held) ring.push_back(v);
    EXPECT_EQ(ch.TryRecvRing(ring, c.max), c.ring.size() - c.held.size());
    std::vector<int> got;
    for (; !ring.empty(); ring.pop_front()) got.push_back(ring.front());
    EXPECT_EQ(got, c.ring);
    EXPECT_EQ(ch.Len(), c.left);
    // The queue goes on from where it was, in whatever room it was given.
    for (size_t i = 0; i < 5 - c.left; ++i) ASSERT_TRUE(ch.TrySend(10 + static_cast<int>(i)));
    EXPECT_FALSE(ch.TrySend(99));
    got.clear();
    while (ch.TryRecvRing(ring, 1) == 1) {
      got.push_back(ring.front());
      ring.pop_front();
    }
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), 10 + static_cast<int>(4 - c.left));
  }
}

// Senders blocked on the full queue go on once the reader takes a run into
// its ring, each in its own order; with a lost wake the queue stays empty
// and the bounded tries end short.
TEST(Chan, RunsTakenIntoARingWakeBlockedSenders) {
  Writers ws(2, 3, 300);
  Ring<Writers::Value> ring;
  int got = 0;
  for (long tries = 0; got < ws.All() && tries < 10'000'000; ++tries) {
    if (ws.ch.TryRecvRing(ring, 8) == 0) std::this_thread::yield();
    for (; !ring.empty(); ring.pop_front(), ++got) ws.Took(ring.front());
  }
}

// A run queued at once must wake every sleeping reader it can feed, and a
// run taken at once every sender waiting for room. A lost wake hangs it.
TEST(Chan, RunsWakeEveryWaitingPeer) {
  {
    constexpr int kReaders = 3;
    Chan<int> ch(8), answers(kReaders);
    std::vector<std::thread> rs;
    rs.reserve(kReaders);
    for (int r = 0; r < kReaders; ++r) {
      rs.emplace_back([&] {
        std::vector<int> one;
        while (ch.RecvBatch(one, 1)) {
          answers.Send(one.front());
          one.clear();
        }
      });
    }
    for (int round = 0; round < 100; ++round) {
      const int vs[kReaders] = {round * 3, round * 3 + 1, round * 3 + 2};
      ASSERT_EQ(ch.TrySendSome(vs, kReaders), static_cast<size_t>(kReaders));
      int sum = 0;
      for (int i = 0; i < kReaders; ++i) sum += *answers.Recv();
      EXPECT_EQ(sum, vs[0] + vs[1] + vs[2]);
    }
    ch.Close();
    for (auto& t : rs) t.join();
  }
  {
    constexpr size_t kWriters = 3;
    constexpr int kEach = 300;
    Chan<std::pair<size_t, int>> ch(2);
    std::vector<std::thread> ws;
    for (size_t w = 0; w < kWriters; ++w) {
      ws.emplace_back([&ch, w] {
        for (int i = 0; i < kEach; ++i) ch.Send({w, i});
      });
    }
    std::thread closer([&] {
      for (auto& t : ws) t.join();
      ch.Close();
    });
    std::vector<int> next(kWriters, 0);
    std::vector<std::pair<size_t, int>> run;
    while (ch.RecvBatch(run, 8)) {
      for (const auto& [w, i] : run) EXPECT_EQ(i, next[w]++);
      run.clear();
    }
    closer.join();
    for (size_t w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach);
  }
}

// A queue made with runs wakes a reader that found it empty only for a run,
// a close, or the end of its linger; the fake clock shows each exactly.
TEST(Chan, MadeWithRunsWakesAReaderForARunACloseOrItsLinger) {
  enum class Then { kRun, kLinger, kClose };
  struct Case {
    const char* name;
    int sent;  // before the end of the linger
    Then then;
    std::vector<int> got;
    bool open;
  };
  const Case cases[] = {
      {"the value that makes the run", 3, Then::kRun, {0, 1, 2, 3}, true},
      {"a lone value at the end of the linger", 1, Then::kLinger, {0}, true},
      {"a close, after what is queued", 2, Then::kClose, {0, 1}, true},
      {"a close of an empty queue", 0, Then::kClose, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Chan<int> ch(8, {4, 1ms, &clock});
    std::vector<int> got;
    bool open = false;
    std::thread reader([&] { open = ch.RecvBatch(got, 100); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    for (int i = 0; i < c.sent; ++i) ch.Send(i);
    clock.Advance(999us);
    EXPECT_EQ(clock.Sleepers(), 1u) << "woken before its run or its linger";
    switch (c.then) {
      case Then::kRun:
        ch.Send(c.sent);
        break;
      case Then::kLinger:
        clock.Advance(1us);
        break;
      case Then::kClose:
        ch.Close();
        break;
    }
    reader.join();
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(open, c.open);
  }

  // Once its linger is over, a reader sleeps until the next value, whatever
  // the run; a lost wake hangs here.
  FakeClock clock;
  Chan<int> ch(8, {4, 1ms, &clock});
  std::optional<int> got;
  std::thread reader([&] { got = ch.Recv(); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1ms);
  ch.Send(5);
  reader.join();
  EXPECT_EQ(got, 5);
}

TEST(Select, ServesTheReadyInputAndReportsClose) {
  Chan<int> empty(1), ready(1);
  Signal sig;
  ready.Send(5);
  int got = 0;
  bool sig_closed = false;
  Select sel;
  sel.Recv<int>(empty, [&](int v) { got = -v; });
  int ready_idx = sel.Recv<int>(ready, [&](int v) { got = v; });
  int sig_idx = sel.OnClose(sig, [&] { sig_closed = true; });
  EXPECT_EQ(sel.Wait(), ready_idx);
  EXPECT_EQ(got, 5);

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    sig.Close();
  });
  EXPECT_EQ(sel.Wait(), sig_idx);
  EXPECT_TRUE(sig_closed);
  closer.join();
  sel.Remove(sig_idx);

  FakeClock clock;
  std::thread waiter([&] { EXPECT_EQ(sel.WaitUntil(clock.Mono() + 1s, clock), -1); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1s);
  waiter.join();
}

// A callback that throws ends the wait with the waiter off every input:
// the values and the close that come later find no waiter that is gone.
TEST(Select, AThrowingCallbackLeavesNoWaiterBehind) {
  FakeClock clock;
  Chan<int> ch(4), other(1);
  std::thread waiter([&] {
    Select sel;
    sel.Recv<int>(ch, [](int) { throw Fault("the loop's fault"); });
    sel.Recv<int>(other, [](int) {});
    EXPECT_THROW(sel.WaitUntil(clock.Mono() + 1h, clock), Fault);
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ch.Send(1);
  waiter.join();
  ch.Send(2);
  other.Send(3);
  ch.Close();
  other.Close();
}

// A Select lingers on a queue made with runs as Recv does, while any other
// input, or a close, still wakes it at once.
TEST(Select, LingersOnAQueueMadeWithRuns) {
  enum class Then { kRun, kLinger, kOtherInput, kClose };
  struct Case {
    const char* name;
    int sent;  // to the queue with runs, before the end of the linger
    Then then;
    int fired;  // 0 the queue with runs, 1 the other input
    std::vector<int> got;
  };
  const Case cases[] = {
      {"the value that makes the run", 3, Then::kRun, 0, {0, 1, 2, 3}},
      {"a lone value at the end of the linger", 1, Then::kLinger, 0, {0}},
      {"a value of the other input", 0, Then::kOtherInput, 1, {}},
      {"a close of the queue with runs", 0, Then::kClose, 0, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Chan<int> runs(8, {4, 1ms, &clock}), other(1);
    std::vector<int> got;
    Select sel;
    sel.Recv<int>(
        runs,
        [&](int v) {
          got.push_back(v);
          runs.TryRecvBatch(got, 100);
        },
        [&] { got.push_back(-1); });
    sel.Recv<int>(other, [](int) {});
    int fired = -2;
    std::thread waiter([&] { fired = sel.WaitUntil(clock.Mono() + 1h, clock); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    for (int i = 0; i < c.sent; ++i) runs.Send(i);
    clock.Advance(999us);
    EXPECT_EQ(clock.Sleepers(), 1u) << "woken before its run or its linger";
    switch (c.then) {
      case Then::kRun:
        runs.Send(c.sent);
        break;
      case Then::kLinger:
        clock.Advance(1us);
        break;
      case Then::kOtherInput:
        other.Send(1);
        break;
      case Then::kClose:
        runs.Close();
        break;
    }
    waiter.join();
    EXPECT_EQ(fired, c.fired);
    EXPECT_EQ(got, c.got);
  }

  // Once the linger is over, the Select sleeps until any value; a lost wake
  // hangs here.
  FakeClock clock;
  Chan<int> runs(8, {4, 1ms, &clock});
  int got = 0;
  Select sel;
  sel.Recv<int>(runs, [&](int v) { got = v; });
  std::thread waiter([&] { EXPECT_EQ(sel.WaitUntil(clock.Mono() + 1h, clock), 0); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1ms);
  runs.Send(5);
  waiter.join();
  EXPECT_EQ(got, 5);
}

// A source whose changes the test makes by hand, with one condition
// variable of its own as a queue has.
class HandSource : public Waitable {
 public:
  ~HandSource() { AwaitWakers(); }
  void Change(Wakeups& wake) {
    std::lock_guard<std::mutex> lock(mu_);
    NotifyWaitersLocked(wake);
    wake.NotifyOne(cv_);
  }

 private:
  std::condition_variable cv_;
};

// Wake-ups picked under a source's lock are done after it is dropped, when
// the waiter may have left the source and freed its record, and the
// source's owner may be done with it. The waiter's record is not waited for
// nor written to once the lock is dropped (the sanitizers would see a write
// to freed memory); the source's destructor waits for the wake-ups of its
// own condition variables, or the waker would write into freed memory.
TEST(Wakeups, DoneAfterTheLockWithoutFreedRecords) {
  enum class Freed { kWaiter, kSource };
  for (Freed freed : {Freed::kWaiter, Freed::kSource}) {
    SCOPED_TRACE(freed == Freed::kWaiter ? "waiter" : "source");
    auto source = std::make_unique<HandSource>();
    auto waiter = std::make_unique<Waiter>();
    source->AddWaiter(waiter.get());
    Signal picked, gone;
    std::atomic<bool> done{false};
    std::thread waker([&] {
      Wakeups wake(*source);
      source->Change(wake);
      picked.Close();
      if (freed == Freed::kWaiter) {
        EXPECT_TRUE(gone.WaitUntil(SystemClock().Mono() + 10s));
      } else {
        // Time for the other side to free the source first, were it let.
        std::this_thread::sleep_for(20ms);
      }
      done = true;
    });
    picked.Wait();
    source->RemoveWaiter(waiter.get());
    if (freed == Freed::kWaiter) {
      waiter.reset();
      gone.Close();
    } else {
      source.reset();
      EXPECT_TRUE(done);
    }
    waker.join();
  }
}

TEST(Signal, WaitUntilCutShortByClose) {
  FakeClock clock;
  Signal s;
  bool closed = false;
  std::thread t([&] { closed = s.WaitUntil(clock.Mono() + 10s, clock); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  s.Close();
  t.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(clock.SleepUntil(clock.Mono() + 5s, &s));
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace qb::runtime
