#pragma once
// The host layer: what the driver's privilege checks and instance lock ask of
// the operating system. An "elevated administrator" is the effective uid 0 or
// a process holding CAP_NET_RAW and CAP_NET_ADMIN effectively; the debug
// privilege is CAP_SYS_PTRACE; user account control reads as off.

#include <sys/capability.h>
#include <sys/types.h>

#include <string>

#include "runtime/result.h"

namespace qb::w32 {

// VersionText is the kernel release (uname); the host checks record it at
// start-up.
std::string VersionText();

// Credentials are the parts of a process's identity that decide whether it
// may capture live traffic: its effective uid and effective capabilities.
struct Credentials {
  uid_t Euid = 0;
  bool NetRaw = false;
  bool NetAdmin = false;
  bool SysPtrace = false;
};

// ReadCredentials reads the calling process's credentials. A failure to read
// them is the error "OpenProcessToken failed".
runtime::Result<Credentials> ReadCredentials();

// CredentialsFrom reads the effective flags of `caps` (not freed here; a null
// state is the read failure). ReadCredentials passes the process's own state;
// tests pass made-up ones.
runtime::Result<Credentials> CredentialsFrom(uid_t euid, cap_t caps);

// IsElevatedAdmin: uid 0, or CAP_NET_RAW and CAP_NET_ADMIN both effective.
bool IsElevatedAdmin(const Credentials& c);

// EnableDebugPrivilege raises CAP_SYS_PTRACE from the permitted into the
// effective set; true when it is effective afterwards.
bool EnableDebugPrivilege();

// LockFile takes an exclusive lock on the whole file without waiting; false
// when another open of the file holds it or the call fails. The lock belongs
// to the open file description, so it works on a read-only descriptor and
// holds until that description is closed, whatever other descriptors of the
// file are opened and closed meanwhile.
bool LockFile(int fd);

}  // namespace qb::w32
