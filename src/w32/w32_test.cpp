#include "w32/w32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace qb::w32 {
namespace {

// Credentials of a made-up process: uid and a capability text of libcap.
runtime::Result<Credentials> Fake(uid_t euid, const char* caps_text) {
  cap_t caps = cap_from_text(caps_text);
  EXPECT_NE(caps, nullptr) << caps_text;
  runtime::Result<Credentials> c = CredentialsFrom(euid, caps);
  cap_free(caps);
  return c;
}

TEST(W32Test, ElevatedAdminIsRootOrRawAndAdminEffective) {
  struct Case {
    uid_t euid;
    const char* caps;
    bool elevated;
  };
  const Case cases[] = {
      {0, "=", true},
      {1000, "cap_net_raw,cap_net_admin=ep", true},
      {1000, "cap_net_raw=ep", false},
      {1000, "cap_net_admin=eip", false},
      {1000, "=", false},
      {1000, "cap_net_raw,cap_net_admin=p", false},
      {1000, "cap_net_raw,cap_net_admin=i", false},
      {1000, "all=p cap_net_raw=ep", false},
  };
  for (const Case& c : cases) {
    auto creds = Fake(c.euid, c.caps);
    ASSERT_TRUE(creds.ok()) << c.caps;
    EXPECT_EQ(IsElevatedAdmin(*creds), c.elevated) << c.euid << " " << c.caps;
  }
  auto ptrace = Fake(1000, "cap_sys_ptrace=ep");
  EXPECT_TRUE(ptrace->SysPtrace);
  EXPECT_FALSE(ptrace->NetRaw);
}

TEST(W32Test, UnreadableCredentialsAreAnError) {
  auto c = CredentialsFrom(0, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "OpenProcessToken failed");
}

TEST(W32Test, ReadsTheProcessCredentials) {
  auto c = ReadCredentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Euid, geteuid());
  if (geteuid() == 0) {
    EXPECT_TRUE(IsElevatedAdmin(*c));
  }
}

TEST(W32Test, DebugPrivilegeIsHeldWhenPermitted) {
  cap_t caps = cap_get_proc();
  ASSERT_NE(caps, nullptr);
  cap_flag_value_t permitted = CAP_CLEAR;
  ASSERT_EQ(cap_get_flag(caps, CAP_SYS_PTRACE, CAP_PERMITTED, &permitted), 0);
  cap_free(caps);
  EXPECT_EQ(EnableDebugPrivilege(), permitted == CAP_SET);
  if (permitted == CAP_SET) {
    EXPECT_TRUE(ReadCredentials()->SysPtrace);
  }
}

TEST(W32Test, VersionTextIsTheKernelRelease) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(VersionText(), u.release);
}

// Exits 0 when this process takes the lock of `path`, 3 when it is refused.
[[noreturn]] void LockInThisProcess(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  _exit(fd >= 0 && LockFile(fd) ? 0 : 3);
}

TEST(W32Test, LockHoldsOnReadOnlyDescriptorsUntilItsOwnIsClosed) {
  qb::test::TempDir dir("w32_lock");
  std::string path = dir.path + "/agent.lock";
  int first = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  ASSERT_GE(first, 0);
  int second = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(second, 0);

  EXPECT_TRUE(LockFile(first));
  EXPECT_FALSE(LockFile(second));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LockInThisProcess(path), ::testing::ExitedWithCode(3), "");
  // Closing another descriptor of the file keeps the lock (an fcntl lock
  // would be dropped here).
  int third = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(third, 0);
  close(third);
  EXPECT_FALSE(LockFile(second));
  close(first);
  EXPECT_TRUE(LockFile(second));
  close(second);
  EXPECT_EXIT(LockInThisProcess(path), ::testing::ExitedWithCode(0), "");

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

}  // namespace
}  // namespace qb::w32
