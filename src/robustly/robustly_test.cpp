#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::robustly {
namespace {

using runtime::Fault;
using runtime::MonoTime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const runtime::WallTime kStart{seconds(1'700'000'000)};

// A fake clock on which a sleep passes at once, by moving the clock to its
// deadline: the supervisor's own pauses run on the test's thread.
class InstantClock : public runtime::FakeClock {
 public:
  InstantClock() : FakeClock(kStart) {}
  bool Park(runtime::Waiter& w, MonoTime deadline) override {
    if (deadline > Mono()) Advance(deadline - Mono());
    return FakeClock::Park(w, deadline);
  }
};

// A worker that faults `faults` times, `every` apart on the clock, then returns.
std::function<void()> FaultingWorker(runtime::FakeClock& clock, int faults, runtime::Duration every, int* calls) {
  return [&clock, faults, every, calls] {
    if ((*calls)++ >= faults) return;
    clock.Advance(every);
    throw Fault("boom");
  };
}

// Runs the worker and gives the give-up text, or "" when Run returned.
std::string GiveUpText(const std::function<void()>& fn, const RunOptions* o, runtime::Clock& clock,
                       std::string* inner = nullptr) {
  try {
    robustly::Run(fn, o, clock);
    return "";
  } catch (const Fault& f) {
    if (inner != nullptr) *inner = runtime::FaultTexts(std::current_exception()).front();
    return f.message();
  }
}

TEST(RobustlyTest, WorkerThatReturnsIsNotLogged) {
  InstantClock clock;
  int logged = 0;
  RunOptions o{1, seconds(5), {}, true, [&](const std::string&) { ++logged; }};
  EXPECT_EQ(robustly::Run([] {}, &o, clock), 0);
  EXPECT_EQ(logged, 0);
}

TEST(RobustlyTest, EachFaultIsLoggedWithItsStack) {
  InstantClock clock;
  std::vector<std::string> texts;
  RunOptions o{1, seconds(5), {}, true, [&](const std::string& t) { texts.push_back(t); }};
  int calls = 0;
  EXPECT_EQ(robustly::Run(FaultingWorker(clock, 2, seconds(1), &calls), &o, clock), 2);
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& t : texts) {
    EXPECT_THAT(t, StartsWith("[robustly] boom\n"));
    EXPECT_THAT(t, HasSubstr("\n\t"));  // a stack, one frame per line
    EXPECT_THAT(t, HasSubstr("qb::robustly::Run"));
  }
  // Other exception types are faults too.
  texts.clear();
  calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (calls++ == 0) throw std::runtime_error("odd");
                },
                &o, clock),
            1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("[robustly] odd\n"));
}

TEST(RobustlyTest, GivesUpOnceOverTheLimitForTheTimeout) {
  // Faults every 0.1 s with the driver's settings: 1-10 fill the warm-up,
  // 11 starts the over-limit period, 61 is the first 5 s after it.
  InstantClock clock;
  RunOptions o{1, seconds(5), {}, false, {}};
  int calls = 0;
  std::string inner;
  std::string text = GiveUpText(FaultingWorker(clock, 1000, milliseconds(100), &calls), &o, clock, &inner);
  EXPECT_EQ(text, runtime::Format("giving up after 61 errors at 10.00/sec since %s", kStart + milliseconds(1100)));
  EXPECT_EQ(calls, 61);
  EXPECT_EQ(inner, "boom");
}

TEST(RobustlyTest, DefaultsGiveUpOnlyAfterWarmUpAndOneSecondOver) {
  // No options: limit 1/s, 1 s (decay 1). At 1000 faults a second, fault 11
  // starts the period and fault 1011 is the first a second after it.
  InstantClock clock;
  int calls = 0;
  EXPECT_EQ(robustly::Run(FaultingWorker(clock, 1010, milliseconds(1), &calls), nullptr, clock), 1010);
  calls = 0;
  EXPECT_THAT(GiveUpText(FaultingWorker(clock, 2000, milliseconds(1), &calls), nullptr, clock),
              StartsWith("giving up after 1011 errors at 1000.00/sec since "));
}

TEST(RobustlyTest, SlowFaultsNeverGiveUp) {
  InstantClock clock;
  int calls = 0;
  EXPECT_EQ(robustly::Run(FaultingWorker(clock, 200, seconds(60), &calls), nullptr, clock), 200);
}

TEST(RobustlyTest, FaultsAtOneClockReadingAddNoRateSample) {
  // Warm-up at 0.1/s, then five faults at one reading: a sample of 1/0 would
  // start an over-limit period there, and the fault 1 s later would give up.
  InstantClock clock;
  RunOptions o{0.5, seconds(1), {}, false, {}};
  int calls = 0;
  auto worker = [&] {
    ++calls;
    if (calls <= 11) clock.Advance(seconds(10));
    if (calls == 17) clock.Advance(seconds(1));
    if (calls <= 17) throw Fault("boom");
  };
  EXPECT_EQ(robustly::Run(worker, &o, clock), 17);
}

TEST(RobustlyTest, NegativeRateLimitIsKept) {
  // Even the warm-up's 0 is over a limit of -1: fault 1 starts the period,
  // fault 2 (10 s later) is past the 1 s time-out.
  InstantClock clock;
  RunOptions o{-1, seconds(1), {}, false, {}};
  int calls = 0;
  EXPECT_EQ(GiveUpText(FaultingWorker(clock, 100, seconds(10), &calls), &o, clock),
            runtime::Format("giving up after 2 errors at 0.00/sec since %s", kStart + seconds(10)));
}

TEST(RobustlyTest, RetryDelayAndOptionsAreCopiedAtStart) {
  InstantClock clock;
  RunOptions o{1, seconds(5), milliseconds(200), false, {}};
  std::vector<MonoTime> starts;
  auto worker = [&] {
    starts.push_back(clock.Mono());
    o.RetryDelay = seconds(0);
    o.PrintStack = true;  // would need a Logger: none was copied
    if (starts.size() <= 3) throw Fault("boom");
  };
  EXPECT_EQ(robustly::Run(worker, &o, clock), 3);
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], milliseconds(200));
}

TEST(RobustlyTest, LoggerFaultLeavesRun) {
  InstantClock clock;
  RunOptions o{1, seconds(5), {}, true, [](const std::string&) { throw Fault("logger broke"); }};
  int calls = 0;
  EXPECT_EQ(GiveUpText(FaultingWorker(clock, 5, seconds(1), &calls), &o, clock), "logger broke");
  EXPECT_EQ(calls, 1);
}

// Death-test bodies: the process ends inside them.
void GiveUpOnATask() {
  auto* clock = new InstantClock();
  runtime::Go("worker", [clock] {
    RunOptions o{1, seconds(5), {}, false, {}};
    int calls = 0;
    robustly::Run(FaultingWorker(*clock, 1000, milliseconds(100), &calls), &o, *clock);
  });
  runtime::Signal never;
  never.Wait();
}

void LogOneFaultThroughTheDefaultLogger() {
  InstantClock clock;
  RunOptions o{1, seconds(5), {}, true, {}};
  int calls = 0;
  robustly::Run(FaultingWorker(clock, 1, seconds(1), &calls), &o, clock);
  runtime::ProcessExit(0);
}

TEST(RobustlyDeathTest, GivingUpEndsTheProcessWithTheWorkerFaultFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GiveUpOnATask(), ::testing::ExitedWithCode(2), "boom\n.*giving up after 61 errors at 10\\.00/sec since ");
}

TEST(RobustlyDeathTest, DefaultLoggerWritesAPlainDatedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogOneFaultThroughTheDefaultLogger(), ::testing::ExitedWithCode(0),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[robustly\\] boom\n");
}

}  // namespace
}  // namespace qb::robustly
