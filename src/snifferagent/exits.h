#pragma once
// The timers that end the process when the ordered shutdown cannot finish:
// the shutdown backstop and the exit of an extra capture device's task.
#include <functional>
#include <memory>
#include <string>

#include "core/polytick/polytick.h"
#include "runtime/clock.h"

namespace qb::snifferagent {

// ExitEnv is what the timers wait on and how they end the process; tests
// give a fake clock and a recording exit.
struct ExitEnv {
  runtime::Clock* clock = &runtime::SystemClock();
  std::function<void(int code)> exit;  // empty: ProcessExit
};

inline constexpr runtime::Duration kBackstopWait = std::chrono::seconds(4);
inline constexpr runtime::Duration kExtraDeviceExitWait = std::chrono::seconds(10);

// StartExitBackstop ends the process with 0 four seconds from now, naming
// the ticker subscriptions still registered then ("Some tickers didn't
// exit: [..]"), or blaming the aggregator sender when there are none.
void StartExitBackstop(const std::shared_ptr<core::polytick::Ticker>& ticker, const std::string& name,
                       const std::string& version, ExitEnv env = {});

// StartExtraDeviceSniffer runs one extra device's capture on a task of its
// own under the dry subscription "sniffer.Run.<device>"; ten seconds after
// the capture returned it ends the process with 0 ("Forcing exit from
// <device> sniffer").
void StartExtraDeviceSniffer(const std::shared_ptr<core::polytick::Ticker>& ticker, const std::string& device,
                             const std::function<void()>& capture, ExitEnv env = {});

}  // namespace qb::snifferagent
