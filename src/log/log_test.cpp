#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/child.h"
#include "support/stderr.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace qb::log {
namespace {

using qb::runtime::Fault;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string Pid() { return std::to_string(::getpid()); }

// Every test here logs into a fresh file installed as the standard output,
// at level 4, in a zone whose offset is not a whole hour.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path + "/agent.log";
    ASSERT_TRUE(UseLogfile(path_).ok());
    SetLevel(kInfo);
  }
  void TearDown() override { SetLevel(kInfo); }

  // Written returns what was logged since the last call.
  std::string Written() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  qb::test::TimeZone tz_{"XST-5:30"};
  qb::test::TempDir dir_{"log_test"};
  std::string path_;
  size_t seen_ = 0;
};

TEST_F(LogTest, InfoLineHasStampTagPidAndOneNewline) {
  Println("a", 1);
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[INFO\] pid\[)" + Pid() + R"(\] a 1\n)"));
  Printf("x%d", 2);  // no newline of its own: the writer adds one
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[INFO\] pid\[\d+\] x2\n)"));
  Print("a", 1, 2);
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[INFO\] pid\[\d+\] a1 2\n)"));
}

// The current level, not the line's, decides whether the pid is shown.
TEST_F(LogTest, BelowInfoTheBodyHasNoPid) {
  SetLevel(kWarn);
  Warnf("w %d", 1);
  Printf("x");
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[WARN\] w 1\n)"));
  Warnln("l", 2);
  Warn("p", 3, 4);
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[WARN\] l 2\n)" + kStamp + R"(\[WARN\] p3 4\n)"));
}

TEST_F(LogTest, Thresholds) {
  struct Case {
    LogLevel current;
    void (*call)();
    std::string body;  // empty: nothing written
  };
  const std::string pid = Pid();
  const Case cases[] = {
      {kVerbose, [] { Debugf("d"); }, ""},
      {kDebug, [] { Debugf("d"); }, "[DEBUG] pid[" + pid + "] d"},
      {kDebug, [] { Debugln("d", 1); }, "[DEBUG] pid[" + pid + "] d 1"},
      {kError, [] { Warnf("w"); }, ""},
      {kWarn, [] { Println("i"); }, ""},
      {kDisabled, [] { Writef(kDisabled, "m"); }, "[DISABLED] m"},
      {kDisabled, [] { Warnln("w"); }, ""},
      {kError, [] { Writeln(kError, "e", 1); }, "[ERROR] e 1"},
      {kError, [] { Writef(kVerbose, "v"); }, ""},
      {kVerbose, [] { Writef(kVerbose, "v%s", "x"); }, "[VERBOSE] pid[" + pid + "] vx"},
      {kDebug, [] { Writef(9, "nine"); }, ""},
  };
  for (const Case& c : cases) {
    SetLevel(c.current);
    c.call();
    std::string out = Written();
    if (c.body.empty()) {
      EXPECT_EQ(out, "") << "level " << c.current;
    } else {
      EXPECT_TRUE(RE2::FullMatch(out, kStamp + RE2::QuoteMeta(c.body) + "\n")) << out;
    }
  }
}

// Operand conversion and formatting happen only for lines that are written.
struct Costly {
  static inline int calls = 0;
  std::string String() const {
    ++calls;
    return "costly";
  }
};

TEST_F(LogTest, SuppressedLinesAreNotFormatted) {
  SetLevel(kWarn);
  Costly c;
  Costly::calls = 0;
  Debugf("%v", c);
  Debugln(c);
  Printf("%v", c);
  Println(c);
  Logger().Printf("%v", c);
  EXPECT_EQ(Costly::calls, 0);
  Warnf("%v", c);
  EXPECT_EQ(Costly::calls, 1);
  EXPECT_THAT(Written(), HasSubstr("[WARN] costly\n"));
}

TEST_F(LogTest, PanicRaisesItsTextWhetherWrittenOrNot) {
  struct Case {
    LogLevel current;
    bool written;
  };
  for (Case c : {Case{kDisabled, false}, Case{kFatal, false}, Case{kError, true}, Case{kInfo, true}}) {
    SetLevel(c.current);
    try {
      Panic("m");
      ADD_FAILURE() << "Panic returned";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "m");
    }
    std::string out = Written();
    if (c.written) {
      EXPECT_TRUE(RE2::FullMatch(out, kStamp + R"(\[FATAL\] (pid\[\d+\] )?m\n)")) << out;
    } else {
      EXPECT_EQ(out, "") << "level " << c.current;
    }
  }
  SetLevel(kInfo);
  try {
    Panicln("m");
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "m\n");
  }
  try {
    Panicf("n=%d", 3);
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "n=3");
  }
  // The line form's newline is not doubled in the line.
  EXPECT_TRUE(
      RE2::FullMatch(Written(), kStamp + R"(\[FATAL\] pid\[\d+\] m\n)" + kStamp + R"(\[FATAL\] pid\[\d+\] n=3\n)"));
}

TEST_F(LogTest, SourceLevelAddsTheCallersFileAndLine) {
  SetLevel(kSource);
  EXPECT_EQ(CurrentLevel(), kDebug);
  const int line = __LINE__ + 1;
  Printf("x");
  Println("y", 1);
  Logger().Warnf("z");
  Debugln();
  std::string out = Written();
  std::string at = "log_test\\.cpp:";
  EXPECT_TRUE(RE2::FullMatch(out, kStamp + at + std::to_string(line) + R"(: \[INFO\] pid\[\d+\] x\n)" +  //
                                      kStamp + at + std::to_string(line + 1) + R"(: \[INFO\] pid\[\d+\] y 1\n)" +
                                      kStamp + at + std::to_string(line + 2) + R"(: \[WARN\] pid\[\d+\] z\n)" + kStamp +
                                      at + std::to_string(line + 3) + R"(: \[DEBUG\] pid\[\d+\] \n)"))
      << out;

  SetLevel(kDebug);
  Printf("x");
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[INFO\] pid\[\d+\] x\n)"));
}

TEST_F(LogTest, SetLevelClamps) {
  SetLevel(12);
  EXPECT_EQ(CurrentLevel(), kDebug);
  Printf("x");
  EXPECT_THAT(Written(), HasSubstr("log_test.cpp:"));
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), kDisabled);
  Writef(kDisabled, "m");
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + R"(\[DISABLED\] m\n)"));
  SetLevel(kVerbose);
  EXPECT_EQ(CurrentLevel(), kVerbose);
}

TEST_F(LogTest, UnnamedLevelsFaultOnlyWhenWritten) {
  SetLevel(kDebug);
  Writef(9, "x");  // above the current level: not written, no fault
  Writeln(8, "x");
  EXPECT_THROW(Writef(-1, "x"), Fault);
  EXPECT_THROW(Writeln(-1, "x"), Fault);
  EXPECT_THROW(LogLevel(8).String(), Fault);
  EXPECT_THROW(LogLevel(-1).String(), Fault);
  EXPECT_EQ(Written(), "");
}

TEST(LogLevel, Names) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LogLevel(i).String(), names[i]);
  EXPECT_EQ(qb::runtime::Format("Logging level (%s, %s, ... %s)", LogLevel(0), LogLevel(1), LogLevel(6)),
            "Logging level (DISABLED, FATAL, ... DEBUG)");
}

TEST_F(LogTest, SyslogIsRefusedAndTheOutputStays) {
  LineWriter* before = &StandardWriter();
  qb::runtime::Status s = UseSyslog("x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "syslog unsupported");
  EXPECT_EQ(&StandardWriter(), before);
  Printf("after");
  EXPECT_THAT(Written(), HasSubstr("[INFO] pid[" + Pid() + "] after\n"));
}

TEST_F(LogTest, LogfileInAMissingDirectoryChangesNothing) {
  LineWriter* before = &StandardWriter();
  qb::runtime::Status s = UseLogfile(dir_.path + "/missing/agent.log");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("missing/agent.log"));
  EXPECT_EQ(&StandardWriter(), before);
  Printf("still here");
  EXPECT_THAT(Written(), HasSubstr("still here"));
}

// UseLogfile carries the caller-file switch over to the new writer.
TEST_F(LogTest, LogfileKeepsTheSwitches) {
  SetLevel(kSource);
  ASSERT_TRUE(UseLogfile(dir_.path + "/second.log").ok());
  EXPECT_TRUE(StandardWriter().switches().caller_file);
  EXPECT_TRUE(StandardWriter().switches().date);
  EXPECT_TRUE(StandardWriter().switches().time);
}

// The line writer as a plain logger: no level test, no tag.
TEST_F(LogTest, LineWriterAsPlainLogger) {
  SetLevel(kDisabled);
  qb::core::log::Logger& plain = StandardWriter();
  plain.Printf("t");
  plain.Println("a", 1);
  plain.Print("a", 1, 2);
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + "t\n" + kStamp + "a 1\n" + kStamp + "a1 2\n"));
  EXPECT_THROW(plain.Panicf("p%d", 1), Fault);
  EXPECT_TRUE(RE2::FullMatch(Written(), kStamp + "p1\n"));
}

// Line time is local time, read from the writer's clock.
TEST_F(LogTest, LineStampIsLocalTime) {
  class Capture : public qb::core::log::Sink {
   public:
    explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
    qb::runtime::Result<size_t> Write(std::string_view b) override {
      lines_->emplace_back(b);
      return b.size();
    }

   private:
    std::vector<std::string>* lines_;
  };
  std::vector<std::string> lines;
  // 2001-09-09 01:46:40 UTC is 07:16:40 at +5:30.
  qb::runtime::FakeClock clock(qb::runtime::WallTime(std::chrono::seconds(1'000'000'000)));
  LineWriter w(std::make_unique<Capture>(&lines), LineSwitches{}, clock);
  w.Output(Location::Here(), "b");
  w.Output(Location::Here(), "");
  w.Output(Location{"/a/b/c.cpp", 9}, "c\n");
  LineWriter dated(std::make_unique<Capture>(&lines), LineSwitches{true, false, true}, clock);
  dated.Output(Location{"/a/b/c.cpp", 9}, "d");
  EXPECT_THAT(lines, ::testing::ElementsAre("2001/09/09 07:16:40 b\n", "2001/09/09 07:16:40 \n",
                                            "2001/09/09 07:16:40 c\n", "2001/09/09 c.cpp:9: d\n"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kTasks = 8, kLines = 1000;
  qb::runtime::WaitGroup wg;
  wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    qb::runtime::Go("logger", [t, &wg] {
      for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(100, 'x'));
      wg.Done();
    });
  }
  wg.Wait();
  std::istringstream in(Written());
  const RE2 shape(kStamp + R"(\[INFO\] pid\[\d+\] task (\d) line (\d+) x{100})");
  std::vector<int> next(kTasks, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    size_t t = 0;
    int i = -1;
    ASSERT_TRUE(RE2::FullMatch(line, shape, &t, &i)) << line;
    EXPECT_EQ(i, next[t]++);  // each task's lines in its order
    ++count;
  }
  EXPECT_EQ(count, kTasks * kLines);
}

// ---- Lost lines

// A sink that takes lines while `refusing` is off and loses them while on.
class RefusingSink final : public qb::core::log::Sink {
 public:
  RefusingSink(std::vector<std::string>* lines, const bool* refusing) : lines_(lines), refusing_(refusing) {}
  qb::runtime::Result<size_t> Write(std::string_view b) override {
    if (*refusing_) return qb::runtime::Error("write agent.log: No space left on device");
    lines_->emplace_back(b);
    return b.size();
  }

 private:
  std::vector<std::string>* lines_;
  const bool* refusing_;
};

// Each run of refused lines is told once on the starting standard error as it
// begins, and counted in a WARN line after the next line that goes out; below
// WARN the lines are lost untold.
TEST(LostLines, EachRunIsToldAsItBeginsAndCountedOnceLinesGoOutAgain) {
  std::vector<std::string> lines;
  bool refusing = false;
  qb::test::CaptureStderr starting;
  LineWriter w(std::make_unique<RefusingSink>(&lines, &refusing), LineSwitches{false, false, false});
  const auto run = [&](LogLevel level, const std::vector<std::string>& refused, const std::string& taken) {
    SetLevel(level);
    refusing = true;
    for (const std::string& line : refused) w.Output(Location::Here(), line);
    refusing = false;
    w.Output(Location::Here(), taken);
  };
  run(kInfo, {"a", "b", "c"}, "d");
  run(kWarn, {"e"}, "f");
  run(kError, {"g", "h"}, "i");
  run(kInfo, {}, "j");
  SetLevel(kInfo);
  const std::string pid = "pid[" + Pid() + "] ";
  const std::string why = "write agent.log: No space left on device";
  EXPECT_THAT(lines, ::testing::ElementsAre("d\n", "[WARN] " + pid + "3 log lines lost: " + why + "\n", "f\n",
                                            "[WARN] 1 log line lost: " + why + "\n", "i\n", "j\n"));
  const std::string told = starting.Stop();
  const RE2 notice(kStamp + R"(\[WARN\] (pid\[\d+\] )?write agent\.log: No space left on device; log lines are )"
                            R"(being lost\n)");
  EXPECT_TRUE(RE2::FullMatch(told, "(" + notice.pattern() + "){2}")) << told;
}

// A run of lost lines that no taken line follows is told at the end of the
// run, once, on the starting standard error; at the end of a run that lost
// nothing, or whose loss was counted already, nothing is said.
TEST(LostLines, ARunThatNoLineFollowsIsToldAtTheEnd) {
  std::vector<std::string> lines;
  bool refusing = false;
  qb::test::CaptureStderr starting;
  LineWriter w(std::make_unique<RefusingSink>(&lines, &refusing), LineSwitches{false, false, false});
  SetLevel(kInfo);
  w.TellLost();
  refusing = true;
  w.Output(Location::Here(), "a");
  refusing = false;
  w.Output(Location::Here(), "b");
  w.TellLost();
  refusing = true;
  for (const char* line : {"c", "d", "e"}) w.Output(Location::Here(), line);
  w.TellLost();
  w.TellLost();
  const std::string why = "write agent\\.log: No space left on device";
  const std::string told = starting.Stop();
  const std::string warn = kStamp + R"(\[WARN\] pid\[\d+\] )";
  EXPECT_TRUE(RE2::FullMatch(told, warn + why + "; log lines are being lost\n" + warn + why +
                                       "; log lines are being lost\n" + warn + "3 log lines lost: " + why + "\n"))
      << told;
  EXPECT_EQ(lines.size(), 2u);  // "b" and the count of "a"
}

// The log file on a disk that fills up, played by a file size limit in a
// child process: the line cut by it is taken back, the standard error the
// process started with says once that lines are being lost, and once there
// is room again the file goes on with whole lines and counts the lost ones.
TEST(LostLines, ALogFileOnAFullDiskKeepsWholeLinesAndCountsTheLost) {
  qb::test::TempDir dir("log_test");
  const std::string path = dir.path + "/agent.log";
  constexpr int kLines = 30;
  constexpr rlim_t kRoom = 1000;  // some 9 lines and a part
  const qb::test::ChildRun run = qb::test::RunInChild([&] {
    SetLevel(kInfo);
    if (!UseLogfile(path).ok()) return 2;
    qb::test::FileSizeLimit limit(kRoom);
    if (!limit.Held()) return 2;
    for (int i = 0; i < kLines; ++i) Printf("line %02d %s", i, std::string(60, 'x'));
    limit.Lift();
    Printf("room again");
    return 0;
  });
  const std::string& starting = run.stderrText;
  ASSERT_EQ(run.status, 0) << starting;

  const std::string info = kStamp + R"(\[INFO\] pid\[\d+\] )";
  const std::string why = "write " + RE2::QuoteMeta(path) + ": File too large";
  EXPECT_TRUE(RE2::FullMatch(starting, info + "logging to " + RE2::QuoteMeta(path) + "\n" + kStamp +
                                           R"(\[WARN\] pid\[\d+\] )" + why + "; log lines are being lost\n"))
      << starting;
  std::ifstream in(path);
  std::vector<std::string> file;
  for (std::string line; file.size() < kLines + 2 && std::getline(in, line);) file.push_back(line);
  ASSERT_GE(file.size(), 2u);
  const size_t kept = file.size() - 2;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<size_t>(kLines));
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_TRUE(RE2::FullMatch(file[i], info + qb::runtime::Format("line %02d x{60}", i))) << file[i];
  }
  EXPECT_TRUE(RE2::FullMatch(file[kept], info + "room again")) << file[kept];
  EXPECT_TRUE(RE2::FullMatch(
      file[kept + 1], kStamp + R"(\[WARN\] pid\[\d+\] )" + std::to_string(kLines - kept) + " log lines lost: " + why))
      << file[kept + 1];
}

// ---- Process ends

class LogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(Fatal("illegal value for --log-type:", "x"), ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:x\n$");
  EXPECT_EXIT(Fatalln("a", 1), ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] a 1\n$");
  EXPECT_EXIT(Logger().Fatalf("rec %d", 5), ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] rec 5\n$");
}

TEST_F(LogDeathTest, FatalExitsEvenWhenSuppressed) {
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Fatalf("f");
      },
      ExitedWithCode(1), "^$");
}

TEST_F(LogDeathTest, LineWriterFatalIgnoresTheLevel) {
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        StandardWriter().Fatalln("bye", 2);
      },
      ExitedWithCode(1), "^[0-9/]+ [0-9:]+ bye 2\n$");
}

// Once the log has moved to a file, the line that ends the process is in the
// file and on the standard error the process started with, where the move
// itself said where the log went (at INFO and above). The fast style forks
// without a new start, so this process can read the file the child wrote.
TEST(LogMovedDeathTest, TheLineThatEndsTheProcessAlsoReachesTheStartingStderr) {
  GTEST_FLAG_SET(death_test_style, "fast");
  qb::test::TempDir dir("log_test");
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string pid = R"(pid\[[0-9]+\] )";
  const std::string fatal = R"(\[FATAL\] )";
  struct Case {
    std::string name;
    LogLevel level;
    std::function<void()> end;
    std::string line;  // a regular expression, without the stamp
  } cases[] = {
      {"Fatal", kInfo, [] { Fatal("binding flag required."); }, fatal + pid + R"(binding flag required\.)"},
      {"Fatalf", kInfo, [] { Fatalf("Invalid %q", "("); }, fatal + pid + R"(Invalid "\(")"},
      {"Fatalln", kInfo, [] { Fatalln("invalid binding", "1.2.3"); }, fatal + pid + R"(invalid binding 1\.2\.3)"},
      {"Logger record", kInfo, [] { Logger().Fatalf("rec %d", 5); }, fatal + pid + "rec 5"},
      {"line writer", kInfo, [] { StandardWriter().Fatalln("unable to create client", 1); },
       "unable to create client 1"},
      {"below INFO", kWarn, [] { Fatal("Unknown capture mode"); }, fatal + "Unknown capture mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/" + std::to_string(&c - cases) + ".log";
    const std::string moved = c.level >= kInfo ? stamp + R"(\[INFO\] )" + pid + "logging to " + path + "\n" : "";
    EXPECT_EXIT(
        {
          SetLevel(c.level);
          if (UseLogfile(path).ok()) c.end();
        },
        ExitedWithCode(1), "^" + moved + stamp + c.line + "\n$");
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_TRUE(RE2::FullMatch(file.str(), stamp + c.line + "\n")) << file.str();
  }
}

}  // namespace
}  // namespace qb::log
