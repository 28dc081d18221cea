#include "sys/locking/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qb::sys::locking {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  fs::path d = fs::temp_directory_path() / ("qb-lock-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  return d;
}

TEST(LockProcess, MakesTheFileReadOnlyAndRefusesASecondHolder) {
  fs::path dir = TempDir() / "a" / "b";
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
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(LockProcessDeathTest, DirectoryBelowAFileIsFatal) {
  fs::path base = TempDir();
  fs::create_directories(base);
  std::ofstream(base / "file") << "x";
  std::string dir = (base / "file" / "locks").string();
  EXPECT_EXIT((void)LockProcess(dir, "qb-ruruz-query_42"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + dir + "\\): Not a directory");
  fs::remove_all(base);
}

}  // namespace
}  // namespace qb::sys::locking
