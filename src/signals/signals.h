#pragma once
// Interrupts delivered to a task: the signals that stop the agent (SIGINT and
// SIGTERM) are taken over once and handed, one at a time, to a handler that
// runs on the task that asked for them.
#include <functional>
#include <string>

namespace qb::signals {

// Signal is one delivered signal.
struct Signal {
  int Number = 0;
  // String is the signal's name in texts: "interrupt", "terminated".
  std::string String() const;
};

// Handler receives every signal taken over.
using Handler = std::function<void(const Signal&)>;

// HandleStandardSignals takes SIGINT and SIGTERM over and calls `handler`
// for each one received, on the calling task; it never returns. Until the
// first call those signals keep their default action. A second call raises
// the fault "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const Handler& handler);

}  // namespace qb::signals
