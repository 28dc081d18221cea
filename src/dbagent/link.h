#pragma once
// The link to the local metrics agent: one pipe connection, redialled
// whenever it is lost, on which query samples go out and the metrics
// agent's MetricAgentData records come in. The package also holds settings
// that the option parse fills during start-up.

#include <cstdint>
#include <map>
#include <string>

#include "api-client/records.h"
#include "common/common.h"
#include "common/connect.h"
#include "config/values.h"
#include "runtime/chan.h"
#include "runtime/signal.h"

namespace qb::dbagent {

// metricsAgentName names the metrics agent in its pipe's path.
extern std::string metricsAgentName;
// supportIPv6 is the "support-ipv6" choice: "auto", "false" or "true".
extern config::StringChoose supportIPv6;
// debugQueryIDs are the query ids that are always sampled (those marked
// true), in the form the debug-queries filter takes.
extern std::map<uint64_t, bool> debugQueryIDs;

// LinkEnv is what the link acts on; empty members take the process's own.
struct LinkEnv {
  common::ConnectEnv connect;
  common::Launcher launcher;
};

// MetricsPipePath is the socket path of the metrics agent's pipe:
// run-dir/<metricsAgentName>_<host id>/ipc.
std::string MetricsPipePath(const std::string& runDir, uint64_t hostId);

// ConnectToMetrics keeps the link up until the sample queue closes or
// `exitRequest` closes (it may be closed already), then sends 1 on `done`
// and returns. Without a sample queue only the metrics agent's records are
// read; received records of a non-zero Type go to `metricState` when given.
// Check-ins: "connectToMetrics", "collectServerVars", "forwardSamples".
void ConnectToMetrics(api_client::SampleQueue* samples, runtime::Chan<int>& done, const std::string& runDir,
                      uint64_t hostId, runtime::Chan<common::MetricAgentData>* metricState,
                      runtime::Signal& exitRequest, LinkEnv env = {});

}  // namespace qb::dbagent
