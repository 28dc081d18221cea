#pragma once
// The agent's own web API traffic as metric points, once a second.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "runtime/chan.h"

namespace qb::snifferagent {

using core::telemetry::StatsQueue;

// GetApiTraffic puts, for every tick, the cumulative request and byte
// totals of every web API client (also per first path segment) and, when
// the totals grew, their growth as counts under "agents.all.api.", on
// `stats`, waiting while it is full; it reports OK on `state` after each
// tick and returns when `ticks` closes.
void GetApiTraffic(
    StatsQueue& stats, uint64_t host, const std::string& name, core::polytick::TickChan& ticks, checkin::State& state,
    const std::function<api_client::Stats()>& getStats = [] { return api_client::GetStats(); });

}  // namespace qb::snifferagent
