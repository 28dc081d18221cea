#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::runtime {
namespace {

void FaultOnTask(int kind) {
  Go("worker", [kind] {
    if (kind == 0) throw Fault("boom");
    if (kind == 1) throw std::runtime_error("boom");
    throw 42;
  });
  Signal never;
  never.Wait();
}

TEST(GoDeathTest, UncaughtFaultEndsProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FaultOnTask(0), testing::ExitedWithCode(2), "panic: boom\n\ntask worker \\[running\\]:\n\t");
  EXPECT_EXIT(FaultOnTask(1), testing::ExitedWithCode(2), "panic: boom");
  EXPECT_EXIT(FaultOnTask(2), testing::ExitedWithCode(2), "panic: 42");
}

TEST(GoDeathTest, NestedCauseComesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nested = [] {
    Go("outer", [] {
      try {
        throw Fault("inner");
      } catch (...) {
        std::throw_with_nested(Fault("giving up"));
      }
    });
    Signal never;
    never.Wait();
  };
  EXPECT_EXIT(nested(), testing::ExitedWithCode(2), "panic: inner\n\tpanic: giving up\n");
}

TEST(ProcessExit, FlushesStdout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    std::printf("x");
    ProcessExit(0);
  }
  close(fds[1]);
  char buf[8] = {};
  ssize_t n = read(fds[0], buf, sizeof buf);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qb::runtime
