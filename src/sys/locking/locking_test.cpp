#include "sys/locking/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_TRUE(LockProcess(dir.string(), "qb-ruruz-query_43").ok()) << "another host id has its own lock";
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
