// The choice of the processors to keep, and the confinement of threads that
// exist before it and of threads made after it.

#include "runtime/procs.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>

#include "runtime/signal.h"

namespace qb::runtime {
namespace {

TEST(Processors, ChooseKeepsTheFirstOfTheAllowedOrAllOfThem) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    ProcessorSet allowed;
    int64_t numProcs;
    ProcessorSet want;
  } cases[] = {
      {{2, 3, 4, 5, 6, 7}, 1, {2}},
      {{2, 3, 4, 5, 6, 7}, 3, {2, 3, 4}},
      {{2, 3, 4, 5, 6, 7}, 5, {2, 3, 4, 5, 6}},
      // As many as are allowed, more, none or fewer than none: unchanged.
      {{2, 3, 4, 5, 6, 7}, 6, {2, 3, 4, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7}, 7, {2, 3, 4, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7}, kMax, {2, 3, 4, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7}, 0, {2, 3, 4, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7}, -1, {2, 3, 4, 5, 6, 7}},
      {{2, 3, 4, 5, 6, 7}, std::numeric_limits<int64_t>::min(), {2, 3, 4, 5, 6, 7}},
      // Gaps in the allowed set.
      {{0, 5, 9, 64, 1500}, 2, {0, 5}},
      {{0, 5, 9, 64, 1500}, 4, {0, 5, 9, 64}},
      {{3}, 1, {3}},
      {{3}, 2, {3}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "num-procs " << c.numProcs << " of " << testing::PrintToString(c.allowed));
    EXPECT_EQ(ChooseProcessors(c.allowed, c.numProcs), c.want);
  }
}

// ThreadProcessors is the set a thread of this process may run on.
ProcessorSet ThreadProcessors(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return {};
  ProcessorSet out;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(static_cast<int>(cpu));
  }
  return out;
}

// ConfinedThreadsFailures confines this process to `one` and says how many
// of its checks failed: threads made before and after, and the count.
int ConfinedThreadsFailures(const ProcessorSet& one) {
  std::atomic<pid_t> earlierTid{0};
  Signal started, release;
  std::thread earlier([&] {
    earlierTid = gettid();
    started.Close();
    release.Wait();
  });
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  check(started.WaitUntil(SystemClock().Mono() + std::chrono::seconds(10)), "a thread made before starts");
  check(ConfineProcessors(one).ok(), "confine");
  check(ThreadProcessors(0) == one, "the confining thread");
  check(ThreadProcessors(earlierTid) == one, "a thread made before");
  ProcessorSet later;
  std::thread([&] { later = ThreadProcessors(0); }).join();
  check(later == one, "a thread made after");
  check(Processors() == 1, "the count");
  check(!ConfineProcessors({}).ok(), "an empty set is refused");
  release.Close();
  earlier.join();
  std::fflush(stderr);
  return failures;
}

// In a child process, so that the test program keeps its processors: a
// thread that exists already and one made afterwards both end up on the
// one processor kept, and the count follows.
TEST(Processors, ConfineReachesThreadsMadeBeforeAndAfter) {
  Result<ProcessorSet> allowed = AllowedProcessors();
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  ASSERT_FALSE(allowed->empty());
  const ProcessorSet one = ChooseProcessors(*allowed, 1);
  // Threadsafe: the child runs this test alone, with no threads of earlier
  // tests copied into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(ConfinedThreadsFailures(one)), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qb::runtime
