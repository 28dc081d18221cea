#pragma once
// The aggregator task: chooses the first usable address of the aggregator
// list, then runs the binary or the text sender on it until the metric-point
// queue is closed and drained.

#include <optional>
#include <string>
#include <vector>

#include "core/aggregator/sender.h"
#include "core/telemetry/telemetry.h"
#include "runtime/clock.h"

namespace qb::common::aggregator {

// The check-in name of the task.
inline constexpr const char* kCheckinName = "aggregator.SendToAggregator";
// How long the whole list may be retried, and how often an address is.
inline constexpr runtime::Duration kProbeBudget = std::chrono::nanoseconds(3'999'999'999);
inline constexpr runtime::Duration kProbeRetry = std::chrono::milliseconds(300);

// probeAggregatorURIs tries the addresses in order: one that makes a client
// and takes a zero-byte write (which sends nothing) is chosen and logged
// "Using aggregator URI <a>". A path address is given up at once; any other
// is retried every 300 ms until more than the budget has passed since the
// probing began (the budget is shared by the list, so once it is spent each
// further address gets one attempt). Every address given up is logged
// "Ignoring aggregator URI <a>: <error>". Nothing when none is usable.
std::optional<std::string> probeAggregatorURIs(const std::vector<std::string>& uris,
                                               runtime::Clock& clock = runtime::SystemClock());

// SendToAggregator is the body of the aggregator task: under the check-in
// "aggregator.SendToAggregator" it probes the list, then runs the binary
// sender (`binary`) or the text sender with the process's line writer as
// logger. When no address is usable the process ends with the fatal line
// "No valid aggregator URIs".
void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agent,
                      core::telemetry::StatsQueue& stats, core::aggregator::DoneQueue* done,
                      const core::aggregator::SenderOptions& opts = {});

}  // namespace qb::common::aggregator
