#pragma once
// The one way the process ends.

namespace qb::runtime {

// ProcessExit flushes standard output and ends the process with `code` at once,
// without running destructors or exit handlers of other threads' objects.
[[noreturn]] void ProcessExit(int code);

}  // namespace qb::runtime
