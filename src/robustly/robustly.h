#pragma once
// The panic-rate supervisor: keeps a long-lived worker running through its
// faults, and gives up (ending the process) only when faults keep coming too
// fast for too long.

#include <functional>
#include <string>

#include "runtime/clock.h"

namespace qb::robustly {

// RunOptions are the supervisor's settings; Run copies them at its start.
struct RunOptions {
  // Faults per second that the moving average of the fault rate must exceed
  // to count as too fast; exactly 0 means 1.
  double RateLimit = 0;
  // How long the average must stay above RateLimit before Run gives up, and
  // the averaging age in seconds; exactly 0 means 1 s.
  runtime::Duration Timeout{0};
  // Pause before calling the worker again; 0 or less: none.
  runtime::Duration RetryDelay{0};
  // Log each caught fault with its stack through Logger.
  bool PrintStack = false;
  // Receives "[robustly] <fault>\n<stack>"; when empty, the standard line
  // writer writes it as a plain dated line.
  std::function<void(const std::string&)> Logger;
};

// Run calls fn until it returns normally and then gives the number of faults
// it caught, restarting it after each one. When the average fault rate has
// stayed above RateLimit at every fault for Timeout, Run raises the fault
// "giving up after N errors at R/sec since T" with the last caught fault
// nested in it; nothing is meant to catch it, so its task ends the process.
// A fault raised by Logger leaves Run as well. No options: RateLimit 1,
// Timeout 1 s, no delay, no printing.
int Run(const std::function<void()>& fn, const RunOptions* opts = nullptr,
        runtime::Clock& clock = runtime::SystemClock());

}  // namespace qb::robustly
