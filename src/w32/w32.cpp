#include "w32/w32.h"

#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace qb::w32 {
namespace {

bool Effective(cap_t caps, cap_value_t cap, bool* on) {
  cap_flag_value_t v = CAP_CLEAR;
  if (cap_get_flag(caps, cap, CAP_EFFECTIVE, &v) != 0) return false;
  *on = v == CAP_SET;
  return true;
}

}  // namespace

std::string VersionText() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  return u.release;
}

runtime::Result<Credentials> CredentialsFrom(uid_t euid, cap_t caps) {
  const runtime::Error failed("OpenProcessToken failed");
  if (caps == nullptr) return failed;
  Credentials c;
  c.Euid = euid;
  if (!Effective(caps, CAP_NET_RAW, &c.NetRaw) || !Effective(caps, CAP_NET_ADMIN, &c.NetAdmin) ||
      !Effective(caps, CAP_SYS_PTRACE, &c.SysPtrace)) {
    return failed;
  }
  return c;
}

runtime::Result<Credentials> ReadCredentials() {
  cap_t caps = cap_get_proc();
  runtime::Result<Credentials> c = CredentialsFrom(geteuid(), caps);
  if (caps != nullptr) cap_free(caps);
  return c;
}

bool IsElevatedAdmin(const Credentials& c) { return c.Euid == 0 || (c.NetRaw && c.NetAdmin); }

bool EnableDebugPrivilege() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  bool held = false;
  cap_flag_value_t permitted = CAP_CLEAR;
  if (Effective(caps, CAP_SYS_PTRACE, &held) && !held &&
      cap_get_flag(caps, CAP_SYS_PTRACE, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET) {
    const cap_value_t raise[] = {CAP_SYS_PTRACE};
    held = cap_set_flag(caps, CAP_EFFECTIVE, 1, raise, CAP_SET) == 0 && cap_set_proc(caps) == 0;
  }
  cap_free(caps);
  return held;
}

bool LockFile(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace qb::w32
