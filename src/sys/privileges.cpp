#include "sys/privileges.h"

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace qb::sys {
namespace {

// The kernel release the agent started on, recorded once at start-up where a
// debugger or a core file finds it; the agent itself never reads it back.
[[maybe_unused]] const std::string startupKernelRelease = w32::VersionText();

}  // namespace

PrivilegeCheck::PrivilegeCheck(Host host) : host_(std::move(host)) {}

void PrivilegeCheck::classify() {
  // User account control does not exist here and every token is the full one.
  const std::string text = "isAdmin: UAC disabled;";
  runtime::Result<w32::Credentials> creds = host_.ReadCredentials();
  if (!creds.ok()) {
    log::Println(text, "not an admin (OpenProcessToken failed)");
    return;
  }
  const std::string typed = text + " TokenElevationTypeDefault;";
  if (w32::IsElevatedAdmin(*creds)) {
    log::Debugln(typed, "elevated admin");
    flags_ |= kElevated;
    return;
  }
  log::Println(typed, "not an admin");
}

bool PrivilegeCheck::Has(Privilege p) {
  if (p == 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (flags_ == 0) {
    flags_ = kDone | kDebugUntried;
    classify();
  }
  if (p & kDebug) {
    if (flags_ & kDebugUntried) {
      flags_ &= static_cast<uint8_t>(~kDebugUntried);
      if (host_.EnableDebugPrivilege()) {
        flags_ |= kDebugHeld;
        log::Debugln("tryToGetSeDebugPrivilege: success");
      } else {
        log::Println("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
      }
    }
    if (!(flags_ & kDebugHeld)) return false;
  }
  return !(p & (kAdmin | kElevatedAdmin)) || (flags_ & kElevated);
}

bool CurrentProcessHasPrivileges(Privilege p) {
  static PrivilegeCheck check(PrivilegeCheck::Host{w32::ReadCredentials, w32::EnableDebugPrivilege});
  return check.Has(p);
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__QB_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

}  // namespace qb::sys
