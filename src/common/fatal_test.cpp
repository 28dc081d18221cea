#include "common/fatal.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/fault.h"

namespace qb::common {

// Outside the anonymous namespace so that the stack text can name it.
[[noreturn]] __attribute__((noinline)) void RaiseFromDeepInside();
void RaiseFromDeepInside() { throw runtime::Fault("boom"); }

namespace {

TEST(FatallnDeathTest, WritesTheTaggedLineWithThePidAtEveryLevelFromOne) {
  for (int level : {1, 2, 3, 4}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(
        {
          log::SetLevel(level);
          Fatalln(3, "api-token flag required.");
        },
        ::testing::ExitedWithCode(3),
        "^[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\[FATAL\\] pid\\[[0-9]+\\] "
        "api-token flag required\\.\n$");
  }
}

TEST(FatallnDeathTest, JoinsOperandsAndWritesNothingAtLevelZero) {
  EXPECT_EXIT(
      {
        log::SetLevel(4);
        Fatalln(4, "bad proxy:", runtime::Error("unknown scheme ftp"));
      },
      ::testing::ExitedWithCode(4), "\\] bad proxy: unknown scheme ftp\n$");
  EXPECT_EXIT(
      {
        log::SetLevel(0);
        Fatalln(9, "need to run as root / elevated admin");
      },
      ::testing::ExitedWithCode(9), "^$");
}

TEST(CatchPanicDeathTest, FaultOnTheMainTaskEndsWith125AndItsStack) {
  EXPECT_EXIT(
      {
        log::SetLevel(2);
        CatchPanic([] { RaiseFromDeepInside(); });
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom .*RaiseFromDeepInside");
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("not a fault"); }), ::testing::ExitedWithCode(125),
              "PANIC: not a fault");
}

TEST(CatchPanic, ReturnsWhenTheBodyDoes) {
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qb::common
