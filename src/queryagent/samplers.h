#pragma once
// The agent's own health, reported once a tick: what became of the events
// the samples loop looked at and how fast new digests appear (the
// sample-outcome tracker), connections opened and closed, each capture
// device's packet counters, and authentication events. Each sampler is a
// long-lived worker that puts one metric-point Sample per tick on the
// metric-point queue (none with dry-run, which still counts everything).
// Check-ins and restarts are the caller's (the driver's supervisor).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "checkin/checkin.h"
#include "core/digest/level.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/samples.h"
#include "dbstatus/dbstatus.h"
#include "proto/pcap/stat/stat.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/signal.h"

namespace qb::queryagent {

// SamplerConfig is what every sampler needs.
struct SamplerConfig {
  uint64_t hostId = 0;
  bool dryRun = false;
  std::string queryTableName = "qb_ruruz_query";  // in point names, unscrubbed
};

// TrackerConfig adds the digest-rate detection of the tracker.
struct TrackerConfig : SamplerConfig {
  double maxAvgDigestRate = 10.0;
  bool autolimitDigestRate = true;
  // The digest level raised at a high rate; unset: the level of
  // queryTableName (none for this agent's table).
  std::optional<core::digest::DigestLevel*> level;
  runtime::Clock* clock = &runtime::SystemClock();  // the detector's time and the event's Start
};

// ChooseDigestLevel gives the level of the protocol whose query-table name
// this is ("qb_mongo_query", "qb_mysql_query", "qb_pgsql_query",
// "qb_redis_query"), or nullptr for any other name.
core::digest::DigestLevel* ChooseDigestLevel(std::string_view queryTableName);

// TrackSamplesDigests counts the samples loop's outcomes and reports them,
// with the new-digest rate, on every tick; at a high rate it raises the
// digest level (when there is one) and posts an event. Returns when either
// queue closes.
void TrackSamplesDigests(checkin::ApiClient& client, dbagent::StateQueue& outcomes, core::polytick::TickChan& ticks,
                         core::telemetry::StatsQueue& stats, const TrackerConfig& cfg);

// SampleSnifferEvents counts the capture's connection events (1..9) and
// reports them with the number of connections tracked. Returns when either
// queue closes.
void SampleSnifferEvents(runtime::Chan<proto::tcp::sniffer::ConnectionState>& events, core::polytick::TickChan& ticks,
                         core::telemetry::StatsQueue& stats, const SamplerConfig& cfg);

// PacketStatsSource is the sniffer as the packet sampler sees it.
class PacketStatsSource {
 public:
  virtual ~PacketStatsSource() = default;
  // The handle's counters; the EOF error once the capture has ended.
  virtual runtime::Result<proto::pcap::stat::Stat> GetPacketStats() = 0;
};
std::shared_ptr<PacketStatsSource> SnifferStats(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer);

// PacketStatsConfig adds the host's traffic volume, sent by the first
// capture device only and only while query metrics flow.
struct PacketStatsConfig : SamplerConfig {
  bool sendGlobalStats = false;
  // The sub-sampling scale of the capture (see sniffer::SubsampleScale).
  uint64_t statsMultiplier = 1;
  dbstatus::Checkpoint* checkpoint = &dbstatus::Default();
  std::function<proto::tcp::sniffer::GlobalStats()> globalStats = proto::tcp::sniffer::GetGlobalStats;
};

// SamplePacketStats reports one capture device's counters on every tick.
// Returns when the ticks close or the sniffer's capture has ended.
void SamplePacketStats(const std::string& device, PacketStatsSource& sniffer, core::polytick::TickChan& ticks,
                       core::telemetry::StatsQueue& stats, const PacketStatsConfig& cfg);

// LoginEvent is the kind of an authentication event: 0 blocked, 1 failure,
// anything else another kind.
using LoginEvent = uint8_t;
using LoginEventQueue = runtime::Chan<LoginEvent>;
inline constexpr size_t kLoginEventsCapacity = 64;

// loginEvents is the process-wide queue of authentication events, made by
// the agent run; nothing in this agent writes it.
extern std::shared_ptr<LoginEventQueue> loginEvents;

// SampleLoginFailureEvents reports the authentication events of each tick.
// A closed `events` queue closes `endSignal` (when given) and ends it;
// closed ticks end it without closing the signal.
void SampleLoginFailureEvents(core::polytick::TickChan& ticks, core::telemetry::StatsQueue& stats,
                              const SamplerConfig& cfg, runtime::Signal* endSignal, LoginEventQueue& events);

// SampleSynResponseEvents reports the count and total of SYN-to-response
// latencies of each tick. Returns when either queue closes.
void SampleSynResponseEvents(runtime::Chan<runtime::Duration>& latencies, core::polytick::TickChan& ticks,
                             core::telemetry::StatsQueue& stats, const SamplerConfig& cfg);

}  // namespace qb::queryagent
