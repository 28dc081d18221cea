#pragma once
// Per-second statistics of one query family (one query, keyspace, user, verb,
// caller host, comment tag, or all queries of the host) and the metric points
// they become on every tick. Only the metrics loop's task touches a record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "proto/query/query_event.h"
#include "quantile/quantile.h"

namespace qb::dbagent {

// PointSettings are the process-wide figures that shape family points.
struct PointSettings {
  // statsMultiplier scales counters and times for sub-sampled capture.
  int64_t statsMultiplier = 1;
  // protocolName names the per-protocol error points; empty leaves them out.
  std::string protocolName = "ruruz";
};

// errorStat counts one scrubbed error code.
struct errorStat {
  std::string code;
  uint32_t count = 0;
};

// EventSwitches are computed once per event and apply to every family it
// joins.
struct EventSwitches {
  bool counted = false;
  bool explain = false;
  bool countRequestLength = false;
};

// EventFigures is what one event adds to every family it joins, read from
// the event once (its error code scrubbed once) instead of once per family.
struct EventFigures {
  int64_t durationNs = 0;
  int64_t lockTimeNs = 0;
  uint64_t affectedRows = 0;
  uint64_t examinedRows = 0;
  uint64_t textLength = 0;  // read only when request lengths count
  uint32_t warnings = 0;
  bool slow = false;
  bool badIndex = false;
  bool noIndex = false;
  std::string errorCode;  // scrubbed; empty when none counts

  // Read fills the figures in from `e`, reusing the code's storage.
  void Read(const proto::query::QueryEvent& e, const EventSwitches& sw);
};

struct familyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // ns
  int64_t LockTime = 0;  // ns
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;  // in the order first seen
  quantile::Stream Quantiles = quantile::NewTargeted({0.99});

  // Add counts one event, read into its figures, into the family.
  void Add(const EventFigures& e, const EventSwitches& sw);
  // Reset starts the next interval. The error list and the quantile stream
  // keep their storage for reuse when the interval used it, and give it back
  // when it did not.
  void Reset();
};

familyStats newFamily();

// addSpecimens writes the family's non-zero figures as 'c' points named
// prefix + suffix into `sample`, then resets the family.
void addSpecimens(std::string_view prefix, bool withProtocol, familyStats& f, core::telemetry::Sample& sample,
                  const PointSettings& settings);

// putPoint writes one point, replacing any of the same name.
void putPoint(core::telemetry::Sample& sample, std::string name, double value, uint8_t type);

}  // namespace qb::dbagent
