#include "sys/privileges.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qb::sys {
namespace {

// Counting host: made-up credentials, and a count of every question the
// check puts to the system.
struct FakeHost {
  runtime::Result<w32::Credentials> creds = w32::Credentials{};
  bool debug = false;
  int reads = 0;
  int debugTries = 0;
  PrivilegeCheck::Host Host() {
    return {[this] {
              reads++;
              return creds;
            },
            [this] {
              debugTries++;
              return debug;
            }};
  }
};

w32::Credentials User(uid_t uid, bool raw, bool admin) {
  w32::Credentials c;
  c.Euid = uid;
  c.NetRaw = raw;
  c.NetAdmin = admin;
  return c;
}

TEST(PrivilegeCheck, ElevatedMeansRootOrBothCaptureCapabilities) {
  struct Case {
    const char* name;
    runtime::Result<w32::Credentials> creds;
    bool elevated;
  };
  const Case cases[] = {
      {"root", User(0, false, false), true},
      {"both capabilities", User(1000, true, true), true},
      {"raw only", User(1000, true, false), false},
      {"admin only", User(1000, false, true), false},
      {"unreadable", runtime::Error("OpenProcessToken failed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.creds = c.creds;
    PrivilegeCheck check(host.Host());
    EXPECT_EQ(check.Has(kElevatedAdmin), c.elevated);
    EXPECT_EQ(check.Has(kAdmin), c.elevated);
    EXPECT_EQ(host.reads, 1) << "a second question must not classify again";
  }
}

TEST(PrivilegeCheck, EmptySetIsGrantedWithoutClassifying) {
  FakeHost host;
  host.creds = User(1000, false, false);
  PrivilegeCheck check(host.Host());
  EXPECT_TRUE(check.Has(0));
  EXPECT_EQ(host.reads, 0);
}

TEST(PrivilegeCheck, DebugRightIsTriedOnce) {
  for (bool attainable : {false, true}) {
    SCOPED_TRACE(attainable);
    FakeHost host;
    host.creds = User(0, false, false);
    host.debug = attainable;
    PrivilegeCheck check(host.Host());
    EXPECT_EQ(check.Has(kDebug), attainable);
    EXPECT_EQ(check.Has(kDebug), attainable);
    EXPECT_EQ(check.Has(kDebug | kElevatedAdmin), attainable);
    EXPECT_EQ(host.debugTries, 1);
  }
}

TEST(IsSupervisorChild, AnyNonEmptyValue) {
  ::unsetenv("__QB_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QB_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QB_SUPERVISOR", "x", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::unsetenv("__QB_SUPERVISOR");
}

}  // namespace
}  // namespace qb::sys
