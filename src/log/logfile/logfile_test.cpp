#include "log/logfile/logfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/stderr.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace qb::log::logfile {
namespace {

using qb::runtime::FakeClock;
using qb::runtime::WallTime;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2001-09-09 01:46:40 UTC, 07:16:40 in the test's zone: backup names are in
// UTC, so they must not show the local hour.
const WallTime kT = WallTime(seconds(1'000'000'000));
const std::string T = "20010909.0146";
const std::string U = "20010909.0147";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HoldsDeleted tells whether this process still holds `path` open after its
// name went.
bool HoldsDeleted(const std::string& path) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == path + " (deleted)") return true;
  }
  return false;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wildcard characters in the directory must stay literal.
    dir_ = root_.path + "/l?g[s]*";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    path_ = dir_ + "/agent.log";
  }

  std::unique_ptr<logFileWriter> Open(Options opts) {
    auto w = logFileWriter::New(path_, opts, clock_);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
    return w.ok() ? std::move(w).value() : nullptr;
  }

  void Put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Backups: the names beside the log, sorted, without the log itself.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "agent.log") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Rotate writes one line that does not fit, with MaxSize 10.
  static void Rotate(logFileWriter& w) { ASSERT_TRUE(w.Write(std::string(11, 'r')).ok()); }

  FakeClock clock_{kT};
  qb::test::TimeZone tz_{"XST-5:30"};
  qb::test::TempDir root_{"logfile_test"};
  std::string dir_, path_;
};

TEST_F(LogFileTest, RotatesOnlyWhenTheSizeWouldExceedTheLimit) {
  Put("agent.log", std::string(60, 'a'));
  auto w = Open({.MaxSize = 100});
  auto n = w->Write(std::string(40, 'b'));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(Get("agent.log").size(), 100u);
  EXPECT_THAT(Backups(), IsEmpty());

  ASSERT_TRUE(w->Write(std::string(41, 'c')).ok());
  EXPECT_THAT(Backups(), ElementsAre("agent.log." + T));
  EXPECT_EQ(Get("agent.log." + T), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Get("agent.log"), std::string(41, 'c'));
}

TEST_F(LogFileTest, AWriteLargerThanTheLimitRotatesAnEmptyFile) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w->Write(std::string(20, 'x')).ok());
  EXPECT_THAT(Backups(), ElementsAre("agent.log." + T));
  EXPECT_EQ(Get("agent.log." + T), "");
  EXPECT_EQ(Get("agent.log"), std::string(20, 'x'));
}

TEST_F(LogFileTest, ZeroMaxSizeNeverRotates) {
  Put("agent.log", std::string(1000, 'a'));
  auto w = Open({.MaxSize = 0});
  // NOLINTNEXTLINE(bugprone-string-constructor): one write bigger than any rotation size
  ASSERT_TRUE(w->Write(std::string(10'000'000, 'x')).ok());
  ASSERT_TRUE(w->Write("y").ok());
  EXPECT_THAT(Backups(), IsEmpty());
  EXPECT_EQ(Get("agent.log").size(), 10'001'001u);
}

TEST_F(LogFileTest, RotationsWithinAMinuteCount) {
  auto w = Open({.MaxSize = 10});
  for (int i = 0; i < 3; ++i) Rotate(*w);
  EXPECT_THAT(Backups(), ElementsAre("agent.log." + T, "agent.log." + T + ".1", "agent.log." + T + ".2"));
  clock_.Advance(minutes(1));
  Rotate(*w);
  EXPECT_THAT(Backups(),
              ElementsAre("agent.log." + T, "agent.log." + T + ".1", "agent.log." + T + ".2", "agent.log." + U));
}

// A restarted process continues the newest backup's counter from disk.
TEST_F(LogFileTest, CounterContinuesFromDisk) {
  for (int max_backups : {0, 5}) {
    SCOPED_TRACE(max_backups);
    Put("agent.log." + T + ".2", "old");
    Put("agent.log.20010909.0140", "older");
    auto w = Open({.MaxSize = 10, .MaxBackups = max_backups});
    Rotate(*w);
    EXPECT_THAT(Backups(), ElementsAre("agent.log.20010909.0140", "agent.log." + T + ".2", "agent.log." + T + ".3"));
    EXPECT_EQ(Get("agent.log." + T + ".2"), "old");

    Put("agent.log." + T + ".2", "old");
    Put("agent.log.20010909.0140", "older");
    clock_.Advance(minutes(1));
    auto later = Open({.MaxSize = 10, .MaxBackups = max_backups});
    Rotate(*later);
    EXPECT_THAT(Backups(), ::testing::Contains("agent.log." + U));
    for (const std::string& b : Backups()) ASSERT_EQ(::unlink((dir_ + "/" + b).c_str()), 0);
    clock_.SetWall(kT);
  }
}

TEST_F(LogFileTest, PruningKeepsTheNewest) {
  struct Case {
    int max_backups;
    int on_disk;  // backups of consecutive earlier minutes
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {3, 5, {"agent.log.20010909.0144", "agent.log.20010909.0145", "agent.log." + T}},
      {1, 2, {"agent.log." + T}},
      {0, 10, {}},  // none removed: ten old ones and the new one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    for (const std::string& b : Backups()) ASSERT_EQ(::unlink((dir_ + "/" + b).c_str()), 0);
    for (int i = 1; i <= c.on_disk; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "agent.log.20010909.%04d", 146 - i);
      Put(name, "x");
    }
    auto w = Open({.MaxSize = 10, .MaxBackups = c.max_backups});
    Rotate(*w);
    if (c.expected.empty()) {
      EXPECT_EQ(Backups().size(), static_cast<size_t>(c.on_disk) + 1);
    } else {
      EXPECT_EQ(Backups(), c.expected);
    }
  }
}

TEST_F(LogFileTest, NamesOutsideThePatternAreNeitherCountedNorRemoved) {
  // The clock stands in the minute that the malformed names claim.
  clock_.SetWall(WallTime(seconds(1519913100)));  // 2018-03-01 14:05 UTC
  const std::vector<std::string> odd = {"agent.log.2018030a.1405",  "agent.log.2018030.1405",
                                        "agent.log.20180301.1405.", "agent.log.20180301.1405.99999999999999999999",
                                        "agent.log.20180301.1405x", "agentXlog.20180301.1405.3",
                                        "other.log.20180301.1405.4"};
  for (const std::string& n : odd) Put(n, "keep");
  auto w = Open({.MaxSize = 10, .MaxBackups = 1});
  Rotate(*w);
  std::vector<std::string> expected = odd;
  expected.emplace_back("agent.log.20180301.1405");  // no counter: nothing was counted
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Backups(), expected);
  for (const std::string& n : odd) EXPECT_EQ(Get(n), "keep");
}

// Where others can write, names like backups that another user made, or
// links, are not the log's: they neither push the real backups out nor are
// removed themselves.
TEST_F(LogFileTest, OthersNamesAreNotBackupsWhereOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's names are made by chown to uid 65534";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  for (const char* own : {"agent.log.20010909.0141", "agent.log.20010909.0142", "agent.log.20010909.0143"}) {
    Put(own, "ours");
  }
  Put("agent.log.20010909.0144", "theirs");
  ASSERT_EQ(::chown((dir_ + "/agent.log.20010909.0144").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("agent.log.20010909.0141", (dir_ + "/agent.log.20010909.0145").c_str()), 0);
  auto w = Open({.MaxSize = 10, .MaxBackups = 2});
  Rotate(*w);
  EXPECT_THAT(Backups(), ElementsAre("agent.log.20010909.0143", "agent.log.20010909.0144", "agent.log.20010909.0145",
                                     "agent.log." + T));
  EXPECT_EQ(Get("agent.log.20010909.0144"), "theirs");
}

// A wall clock stepped back into a minute that already has backups must not
// replace one of them.
TEST_F(LogFileTest, ClockStepBackNeverReplacesABackup) {
  Put("agent.log." + T, "t0");
  Put("agent.log." + T + ".1", "t1");
  Put("agent.log." + U, "u0");
  auto w = Open({.MaxSize = 10});
  Put("agent.log", "current");
  Rotate(*w);
  EXPECT_THAT(Backups(),
              ElementsAre("agent.log." + T, "agent.log." + T + ".1", "agent.log." + T + ".2", "agent.log." + U));
  EXPECT_EQ(Get("agent.log." + T), "t0");
  EXPECT_EQ(Get("agent.log." + T + ".1"), "t1");
  EXPECT_EQ(Get("agent.log." + T + ".2"), "current");
  Rotate(*w);  // the counter goes on from the free name
  EXPECT_EQ(Get("agent.log." + T + ".3"), std::string(11, 'r'));
}

TEST_F(LogFileTest, ADeletedLogIsRecreated) {
  auto w = Open({});
  ASSERT_TRUE(w->Write("one\n").ok());
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(Get("agent.log"), "two\n");
  EXPECT_THAT(Backups(), IsEmpty());
}

// A log directory removed while the log is open comes back, parents and
// all, with the log in it; the deleted file is let go and rotation goes on.
TEST_F(LogFileTest, ARemovedDirectoryIsMadeAgain) {
  const std::string parent = dir_ + "/a";
  const std::string log = parent + "/b/agent.log";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((parent + "/b").c_str(), 0755), 0);
  auto w = logFileWriter::New(log, {.MaxSize = 10, .MaxBackups = 1}, clock_);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Write("one\n").ok());
  std::filesystem::remove_all(parent);

  ASSERT_TRUE((*w)->Write("two\n").ok());
  EXPECT_EQ(ReadFile(log), "two\n");
  EXPECT_FALSE(HoldsDeleted(log));
  EXPECT_THAT((*w)->TakeWarnings(), IsEmpty());
  ASSERT_TRUE((*w)->Write(std::string(10, 'r')).ok());
  EXPECT_EQ(ReadFile(log + "." + T), "two\n");
  EXPECT_EQ(ReadFile(log), std::string(10, 'r'));
}

// While the log's name cannot be opened, the file the log stays in (moved,
// or in a moved directory) takes lines up to the size limit and no further.
// The lines past it are lost and counted once the name opens again; the
// failed reopen and the loss are told on the standard error the process
// started with, as that file may be deleted.
TEST_F(LogFileTest, AFileTheNameNoLongerLeadsToIsHeldToTheLimit) {
  struct Case {
    std::string name;
    bool needs_root;
    std::string log;    // the log's path
    std::string stays;  // where the file the log stays in is read
    std::function<void()> plant, undo;
    std::string why;  // the reopen's error
  };
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string in_shared = shared + "/agent.log";
  const std::string gone = dir_ + "/gone";  // replaced by a file: the log's directory cannot be made again
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((gone + "/sub").c_str(), 0755), 0);
  const Case cases[] = {
      {"another user's link at the name", true, in_shared, shared + "/moved",
       [&] {
         ASSERT_EQ(::rename(in_shared.c_str(), (shared + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((root_.path + "/target").c_str(), in_shared.c_str()), 0);
         ASSERT_EQ(::lchown(in_shared.c_str(), 65534, 65534), 0);
       },
       [&] { ASSERT_EQ(::unlink(in_shared.c_str()), 0); },
       "open " + in_shared + ": is a symbolic link in a directory others can write"},
      {"another user's file at the name", true, in_shared, shared + "/moved",
       [&] {
         ASSERT_EQ(::rename(in_shared.c_str(), (shared + "/moved").c_str()), 0);
         std::ofstream(in_shared) << "theirs\n";
         ASSERT_EQ(::chown(in_shared.c_str(), 65534, 65534), 0);
       },
       [&] { ASSERT_EQ(::unlink(in_shared.c_str()), 0); },
       "open " + in_shared + ": is owned by uid 65534 in a directory others can write"},
      {"a directory that cannot be made again", false, gone + "/sub/agent.log", dir_ + "/away/sub/agent.log",
       [&] {
         ASSERT_EQ(::rename(gone.c_str(), (dir_ + "/away").c_str()), 0);
         std::ofstream(gone) << "a file\n";
       },
       [&] { ASSERT_EQ(::unlink(gone.c_str()), 0); },
       "error creating log directory (" + gone + "/sub): Not a directory"},
  };
  const std::string warn = "[WARN] pid[" + std::to_string(::getpid()) + "] ";
  const std::string line(99, 'x');
  constexpr size_t kLines = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // another user's file is made by chown
    ::unlink(c.stays.c_str());
    ::unlink(c.log.c_str());
    qb::test::CaptureStderr starting;
    auto w = logFileWriter::New(c.log, {.MaxSize = 1000}, clock_);
    ASSERT_TRUE(w.ok()) << w.error().message();
    qb::log::LineWriter lines(std::move(w).value(), {false, false, false}, clock_);
    lines.Output({}, "one");
    c.plant();
    for (size_t i = 0; i < kLines; ++i) lines.Output({}, line);
    const std::string stayed = ReadFile(c.stays);
    EXPECT_LE(stayed.size(), 1000u);
    EXPECT_EQ(Occurrences(stayed, warn + c.why + "; the log stays in the file it was in\n"), 1u) << stayed;
    const size_t kept = Occurrences(stayed, line + "\n");
    EXPECT_GT(kept, 0u);
    // Once full it stays full: a short line that would fit in what is left
    // is lost too, so that the loss is one run, told once.
    const size_t room = 1000 - std::min<size_t>(stayed.size(), 1000);
    if (room > 0) lines.Output({}, std::string(room - 1, 's'));
    const size_t lost = kLines - kept + (room > 0 ? 1 : 0);

    c.undo();
    lines.Output({}, "back");
    const std::string full = c.why + "; the file the log stays in is full";
    EXPECT_EQ(ReadFile(c.log), "back\n" + warn + std::to_string(lost) + " log lines lost: " + full + "\n");
    EXPECT_EQ(ReadFile(c.stays), stayed);
    const std::string told = starting.Stop();
    EXPECT_EQ(Occurrences(told, warn + c.why + "; the log stays in the file it was in\n"), 1u) << told;
    EXPECT_EQ(Occurrences(told, warn + full + "; log lines are being lost\n"), 1u) << told;
  }
}

TEST_F(LogFileTest, NewFileMode) {
  mode_t old = ::umask(0);
  auto w = Open({});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, OpenErrors) {
  auto w = logFileWriter::New(dir_ + "/missing/agent.log", {}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr("missing/agent.log"));
}

// In a directory that others can write, another user's link planted at the
// log's name or at a backup name must not carry the writes to the file it points at, nor
// make a dangling link's target. At the open the refusal is the error; later
// the log stays in the file it was in and a WARN names the path.
TEST_F(LogFileTest, PlantedLinksAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's links are made by lchown to uid 65534";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  enum class At { kOpen, kReopen, kBackup };
  struct Case {
    At at;
    bool dangling;
  };
  const Case cases[] = {{At::kOpen, false},  {At::kOpen, true},    {At::kReopen, false},
                        {At::kReopen, true}, {At::kBackup, false}, {At::kBackup, true}};
  const std::string target = root_.path + "/target";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.at) << (c.dangling ? " dangling" : " to a file"));
    ::unlink(target.c_str());
    for (const std::string& b : Backups()) ASSERT_EQ(::unlink((dir_ + "/" + b).c_str()), 0);
    ::unlink(path_.c_str());
    if (!c.dangling) std::ofstream(target) << "precious\n";
    const auto targetUnchanged = [&] {
      if (c.dangling) {
        struct stat st;
        EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the dangling link's target was made";
      } else {
        EXPECT_EQ(ReadFile(target), "precious\n");
      }
    };

    if (c.at == At::kOpen) {
      ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
      ASSERT_EQ(::lchown(path_.c_str(), 65534, 65534), 0);
      auto w = logFileWriter::New(path_, {}, clock_);
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message(), "open " + path_ + ": is a symbolic link in a directory others can write");
      EXPECT_EQ(w.error().code(), qb::runtime::ErrorCode::kRefusedFile);
      targetUnchanged();
      continue;
    }

    // The link goes where the writer is to write next: at the log's name
    // once the log has been moved away, at the next backup name once a
    // rotation has taken the one before it.
    const std::string linked = c.at == At::kReopen ? path_ : path_ + "." + T + ".1";
    const std::string current = c.at == At::kReopen ? dir_ + "/moved" : path_;  // where the lines are read
    Put("agent.log", std::string(990, 'a'));
    auto w = Open({.MaxSize = 1000});  // the first line rotates
    ASSERT_NE(w, nullptr);
    qb::log::LineWriter lines(std::move(w), {}, clock_);
    lines.Output({}, "one");
    ASSERT_EQ(Get("agent.log." + T), std::string(990, 'a'));
    if (c.at == At::kReopen) {
      ASSERT_EQ(::rename(path_.c_str(), current.c_str()), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::lchown(linked.c_str(), 65534, 65534), 0);
    if (c.at == At::kBackup) lines.Output({}, std::string(1000, 'x'));  // rotates again
    lines.Output({}, "two");
    lines.Output({}, "three");
    targetUnchanged();
    struct stat st;
    ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    const std::string log = ReadFile(current);
    const std::string warn = c.at == At::kReopen
                                 ? "open " + path_ +
                                       ": is a symbolic link in a directory others can write; the log stays in "
                                       "the file it was in"
                                 : "log backup " + linked + ": is a symbolic link; left as it is";
    EXPECT_EQ(Occurrences(log, warn), 1u) << log;
    EXPECT_EQ(Occurrences(log, "[WARN] "), 1u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr(" two\n"));
    EXPECT_THAT(log, ::testing::EndsWith(" three\n"));
  }
}

// Once the log is open, another user who moves its directory away and plants
// a link to it in its place (in a parent that they can write, one the kernel
// does not protect) gets no rotation through that link: no backup renamed or
// pruned there, no new log made there. The log stays in its file, and says so.
TEST_F(LogFileTest, ALinkPlantedAboveTheLogTakesNoRotationThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's link is made by lchown to uid 65534";
  ASSERT_EQ(::chmod(root_.path.c_str(), 0777), 0);
  Put("agent.log.20010909.0141", "old");
  auto w = Open({.MaxSize = 10, .MaxBackups = 1});
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write("one\n").ok());
  const std::string moved = root_.path + "/moved";
  ASSERT_EQ(::rename(dir_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), dir_.c_str()), 0);
  ASSERT_EQ(::lchown(dir_.c_str(), 65534, 65534), 0);
  // The line that would rotate cannot: it is refused, since the file the
  // log stays in is held to the limit.
  const std::string refused =
      "open " + path_ + ": " + root_.path + "/l?g[s]* is a symbolic link in a directory others can write";
  qb::runtime::Result<size_t> r = w->Write(std::string(11, 'r'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), refused + "; the file the log stays in is full");
  dir_ = moved;
  EXPECT_THAT(Backups(), ElementsAre("agent.log.20010909.0141"));
  EXPECT_EQ(Get("agent.log.20010909.0141"), "old");
  EXPECT_EQ(Get("agent.log"), "one\n");
  EXPECT_THAT(w->TakeWarnings(), ElementsAre(refused + "; the log stays in the file it was in"));
}

// A FIFO at the log's name is refused, and cannot hold the open up.
TEST_F(LogFileTest, OnlyARegularFileIsOpened) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto w = logFileWriter::New(path_, {}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + path_ + ": not a regular file");
}

// After Close the next write opens the file again; a second Close fails.
TEST_F(LogFileTest, CloseThenWriteReopens) {
  auto w = Open({});
  EXPECT_TRUE(w->Close().ok());
  EXPECT_FALSE(w->Close().ok());
  ASSERT_TRUE(w->Write("again\n").ok());
  EXPECT_EQ(Get("agent.log"), "again\n");
}

}  // namespace
}  // namespace qb::log::logfile
