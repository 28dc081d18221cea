#include "sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace qb::sys::locking {
namespace {

namespace fs = std::filesystem;

TEST(LockProcess, MakesTheFileReadOnlyAndRefusesASecondHolder) {
  qb::test::TempDir tmp("qb-lock");
  fs::path dir = fs::path(tmp.path) / "a" / "b";
  ASSERT_TRUE(LockProcess(dir.string(), "qb-ruruz-query_42").ok());
  struct stat st = {};
  ASSERT_EQ(::stat((dir / "qb-ruruz-query_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);

  // Each open is its own lock holder, so a second take in this process
  // meets the first exactly as a second agent would.
  runtime::Status again = LockProcess(dir.string(), "qb-ruruz-query_42");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Cannot lock file");
  EXPECT_EQ(again.error().code(), runtime::ErrorCode::kLockHeld);
  EXPECT_TRUE(LockProcess(dir.string(), "qb-ruruz-query_43").ok()) << "another host id has its own lock";
}

// Only another holder is kLockHeld; a lock that cannot be taken for another
// reason names the path and why, so that it is not taken for a second agent.
TEST(LockProcess, OtherFailuresAreToldApartFromAHolder) {
  qb::test::TempDir tmp("qb-lock");
  const std::string dir = tmp.path;
  const std::string held = dir + "/qb-ruruz-query_42";
  const int holder = ::open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::mkdir((dir + "/qb-ruruz-query_43").c_str(), 0755), 0);
  struct Case {
    const char* name;
    runtime::ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"qb-ruruz-query_42", runtime::ErrorCode::kLockHeld, "Cannot lock file"},
      {"qb-ruruz-query_43", runtime::ErrorCode::kRefusedFile, "open " + dir + "/qb-ruruz-query_43: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Status st = LockProcess(dir, c.name);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(st.error().message(), c.message);
  }
  ::close(holder);
}

// A lock directory that the agent's user cannot write: the user is another
// than the directory's owner, as for a user reading a capture file with the
// default lock directory that root made.
TEST(LockProcessDeathTest, AnUnwritableDirectoryIsNamed) {
  qb::test::TempDir tmp("qb-lock");
  ASSERT_EQ(::chmod(tmp.path.c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);
  const std::string path = tmp.path + "/qb-ruruz-query_42";
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) _exit(2);
        runtime::Status st = LockProcess(tmp.path, "qb-ruruz-query_42");
        std::fprintf(stderr, "%s\n", st.ok() ? "locked" : st.error().message().c_str());
        _exit(!st.ok() && st.error().code() == runtime::ErrorCode::kNone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "open " + path + ": Permission denied");
  ::chmod(tmp.path.c_str(), 0700);
}

TEST(LockProcessDeathTest, DirectoryBelowAFileIsFatal) {
  qb::test::TempDir tmp("qb-lock");
  const fs::path base = tmp.path;
  std::ofstream(base / "file") << "x";
  std::string dir = (base / "file" / "locks").string();
  EXPECT_EXIT((void)LockProcess(dir, "qb-ruruz-query_42"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + dir + "\\): Not a directory");
}

}  // namespace
}  // namespace qb::sys::locking
