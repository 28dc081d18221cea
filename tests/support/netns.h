#pragma once
// Private network namespaces for tests that capture live traffic (root only).

namespace qb::test {

// CanUseNetns tells whether this process may make network namespaces: it is
// root and `unshare --net` works on this kernel.
bool CanUseNetns();

// EnterNetns moves the calling process into a new network namespace and runs
// the shell command `setup` there (to bring links up). It is meant for a
// test's child process: when either step fails it says so on standard error
// and ends the process with status 3, so the parent's check shows why. The
// namespace and its links vanish with the process.
void EnterNetns(const char* setup);

}  // namespace qb::test
