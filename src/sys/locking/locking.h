#pragma once
// The instance lock: one agent per program name and host id on a machine.
#include <string>

#include "runtime/result.h"

namespace qb::sys::locking {

// LockProcess takes the lock on the file `name` in `dir`, making the
// directory (mode 0755, with its parents) and the file (mode 0400) when
// missing. A directory that cannot be made ends the process with the fatal
// line "error creating locking directory (<dir>): <error>" (status 1). The
// lock directory may be one that others can write (below a sticky /run/lock),
// so it is made by runtime::MakeDirs and the file opened by runtime::OpenFile,
// as a regular file only: a link planted on the way is refused, the
// directory's refusal in the fatal line, the file's with its code
// kRefusedFile. Another holder gives "Cannot lock
// file" with the code kLockHeld; every other failure names the path and the
// system's error. On success the file stays open, and so locked, until the
// process ends.
runtime::Status LockProcess(const std::string& dir, const std::string& name);

}  // namespace qb::sys::locking
