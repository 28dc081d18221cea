#pragma once
// The agent's interrupt handler: on SIGINT or SIGTERM it tries, for at most
// 5.5 s, to tell the web API that the agent stops, logs how that went and
// ends the process with status 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "checkin/checkin.h"
#include "runtime/clock.h"
#include "signals/signals.h"

namespace qb::core::signals {

// How long the handler waits for the shutdown event.
inline constexpr runtime::Duration kShutdownEventWait = std::chrono::milliseconds(5500);
// How long the handler waits for BeforeExit.
inline constexpr runtime::Duration kBeforeExitWait = std::chrono::seconds(1);

// ShutdownSettings say whom the shutdown event names and where it goes.
struct ShutdownSettings {
  std::shared_ptr<checkin::ApiClient> Client;
  uint64_t Host = 0;
  std::string Name;
  std::string Version;
  // BeforeExit, when set, writes out what must not be lost with the process
  // (buffered query-log rows); the handler waits for it at most 1 s after the
  // line, so that a stuck disk cannot keep the process alive.
  std::function<void()> BeforeExit;
};

// ReportTermination sends the shutdown event for `sig` and writes the line
// "<name> version <version> exiting on <signal> <status> " whose status is
// "[event:sent]" when the attempt ended within 5.5 s (a failed post
// included), else "[event:timeout]". It returns that status.
std::string ReportTermination(const ShutdownSettings& s, const qb::signals::Signal& sig,
                              runtime::Clock& clock = runtime::SystemClock());

// HandleStandardSignals takes the stopping signals over; on the first one it
// reports the termination and ends the process with 0. Never returns.
[[noreturn]] void HandleStandardSignals(ShutdownSettings s);

}  // namespace qb::core::signals
