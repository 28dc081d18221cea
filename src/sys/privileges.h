#pragma once
// Whether the process may capture live traffic, and whether a supervisor
// started it.
#include <cstdint>
#include <functional>
#include <mutex>

#include "runtime/result.h"
#include "w32/w32.h"

namespace qb::sys {

// Privilege is a set of rights asked of CurrentProcessHasPrivileges.
using Privilege = uint8_t;
inline constexpr Privilege kAdmin = 1;          // an elevated administrator
inline constexpr Privilege kElevatedAdmin = 2;  // the same; the driver asks this one
inline constexpr Privilege kDebug = 4;          // the debug right held

// PrivilegeCheck classifies the process once, at the first non-empty
// question, and answers every later one from that classification. The
// process uses Default(); tests make their own with made-up credentials.
class PrivilegeCheck {
 public:
  struct Host {
    std::function<runtime::Result<w32::Credentials>()> ReadCredentials;
    std::function<bool()> EnableDebugPrivilege;
  };
  explicit PrivilegeCheck(Host host);

  // Has answers whether every right in `p` is held; the empty set always is.
  bool Has(Privilege p);

 private:
  // The classification's bits.
  enum : uint8_t { kDone = 1, kUnelevated = 2, kElevated = 4, kDebugUntried = 8, kDebugHeld = 16 };
  void classify();

  Host host_;
  std::mutex mu_;  // guards flags_ and the classification
  uint8_t flags_ = 0;
};

// CurrentProcessHasPrivileges asks the process's own check.
bool CurrentProcessHasPrivileges(Privilege p);

// IsSupervisorChild: the environment variable __QB_SUPERVISOR is not empty.
bool IsSupervisorChild();

}  // namespace qb::sys
