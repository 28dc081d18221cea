#include "common/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "log/log.h"
#include "runtime/fault.h"
#include "support/tempdir.h"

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

// After the log has moved to a file, the fatal-exit line is in the file and on
// the standard error the process started with. The fast style forks without a
// new start, so this process can read the file the child wrote.
TEST(FatallnDeathTest, AfterTheMoveToAFileTheLineAlsoReachesTheStartingStderr) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir("fatal_test");
  const struct {
    int code;
    std::function<void()> end;
    std::string line;
  } cases[] = {
      {7, [] { Fatalln(7, "failed to get config from the API:", runtime::Error::Eof()); },
       "failed to get config from the API: EOF"},
      {kPanicExitCode, [] { CatchPanic([] { throw runtime::Fault("boom"); }); }, "PANIC: boom "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string path = dir.path + "/" + std::to_string(c.code) + ".log";
    EXPECT_EXIT(
        {
          log::SetLevel(log::kWarn);
          if (log::UseLogfile(path).ok()) c.end();
        },
        ::testing::ExitedWithCode(c.code), "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] " + c.line);
    std::ifstream in(path);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(file, ::testing::HasSubstr("] " + c.line)) << file;
  }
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
