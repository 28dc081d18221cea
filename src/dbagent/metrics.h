#pragma once
// The per-second query metrics loop: reads every query event, aggregates each
// second's events per query family, per dimension (keyspace, user, verb,
// caller host), per comment tag and in totals, and on every tick puts that
// second's points as one Sample on the metric-point queue.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/family.h"
#include "dbagent/options.h"
#include "dbstatus/dbstatus.h"
#include "proto/query/event_queue.h"
#include "runtime/chan.h"
#include "runtime/clock.h"

namespace qb::dbagent {

// TagBlacklister blocks one tag name for good.
using TagBlacklister = std::function<void(const std::string& name)>;

// MetricsConfig is what the loop reads beside its queues. The options are
// read as the loop runs; the loop itself may turn disable_tagging on.
struct MetricsConfig {
  Options* options = &Opts();
  // The agent's own point names: "agents." + queryTableName + ...
  std::string queryTableName = "qb_ruruz_query";
  PointSettings points;
  // An event is counted only when its duration exceeds this.
  runtime::Duration minCountDuration = std::chrono::nanoseconds(-1);
  runtime::Clock* clock = &runtime::SystemClock();
  checkin::Registry* registry = &checkin::Default();
  dbstatus::Checkpoint* checkpoint = &dbstatus::Default();
};

// MetricsLoop is the loop's state and its three steps, for SampleMetrics to
// drive from its queues (and tests to drive by hand). One task uses it.
class MetricsLoop {
 public:
  MetricsLoop(TagBlacklister blacklist, std::shared_ptr<checkin::ApiClient> client, const MetricsConfig& config);
  ~MetricsLoop();
  MetricsLoop(const MetricsLoop&) = delete;
  MetricsLoop& operator=(const MetricsLoop&) = delete;

  void OnEvent(const proto::query::QueryEvent& e);
  // OnMinute drops the families that no counted event joined since the last
  // tick.
  void OnMinute(runtime::WallTime t);
  // OnTick writes the second's Sample onto `stats`, when there is one.
  void OnTick(runtime::WallTime t, core::telemetry::StatsQueue& stats);
  // OnClose writes what was gathered since the last tick as the Sample that
  // the next tick would have written, stamped with that tick's second.
  void OnClose(core::telemetry::StatsQueue& stats);

 private:
  // The state behind the steps (the families by dimension with their memos,
  // the histogram, the tag-rate detector) is made of types private to the
  // loop's source, which this header's users need not compile.
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// SampleMetrics runs until the tick queue closes or, unless dry-run is on,
// the event queue closes, which first puts what was gathered since the last
// tick into one last Sample; a fault ends it without one. A full stats queue
// makes it wait. Without a blacklist callback, a runaway tag name disables
// tagging altogether; the client (may be null) receives the tag-rate alarm
// event.
void SampleMetrics(proto::query::EventQueue& events, core::telemetry::StatsQueue& stats, core::polytick::TickChan& tick,
                   core::polytick::TickChan& minute, TagBlacklister blacklist,
                   std::shared_ptr<checkin::ApiClient> client, const MetricsConfig& config = {});

// defaultTagBlacklister cannot block one name, so it warns and turns tag
// metrics off.
void defaultTagBlacklister(Options& options, const std::string& name);

}  // namespace qb::dbagent
