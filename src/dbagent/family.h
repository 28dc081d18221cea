#pragma once
// Per-second statistics of one query family (one query, keyspace, user, verb,
// caller host, comment tag, or all queries of the host) and the metric points
// they become on every tick. Only the metrics loop's task touches a record.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "proto/query/query_event.h"
#include "quantile/quantile.h"

namespace qb::dbagent {

// PointSettings are the process-wide figures that shape family points.
struct PointSettings {
  // statsMultiplier is the sub-sampling scale of the capture: the events of
  // the connections it thins (see sniffer::SubsampleScale) count this often.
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
// The event stands for `weight` events of the whole traffic (its sub-sampling
// scale): the sums and the counts that it adds are its own figures times
// the weight, multiplied once here, as unsigned numbers that wrap.
struct EventFigures {
  uint64_t weight = 1;
  int64_t latencyNs = 0;  // its own duration, for the quantiles
  int64_t durationNs = 0;
  int64_t lockTimeNs = 0;
  uint64_t affectedRows = 0;
  uint64_t examinedRows = 0;
  uint64_t textLength = 0;  // read only when request lengths count
  uint64_t warnings = 0;
  bool slow = false;
  bool badIndex = false;
  bool noIndex = false;
  std::string errorCode;  // scrubbed; empty when none counts

  // Read fills the figures in from `e`, reusing the code's storage.
  void Read(const proto::query::QueryEvent& e, const EventSwitches& sw, uint64_t weight);
};

// familyStats are one family's figures of the second. Count is its counted
// events as captured, which decides what the family writes; every other
// counter and sum is of the whole traffic, each event weighted as
// EventFigures says, ScaledCount the counted events so weighted.
struct familyStats {
  uint64_t Count = 0;
  uint64_t ScaledCount = 0;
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

// addToEach adds one event, read into its figures, to each of the families,
// as Add would to one after the other.
void addToEach(std::span<familyStats* const> families, const EventFigures& e, const EventSwitches& sw);

// addSpecimens writes the family's non-zero figures as 'c' points named
// prefix + suffix into `sample`, then resets the family. The figures are
// already those of the whole traffic; only the latency percentile is of the
// events as captured.
void addSpecimens(std::string_view prefix, bool withProtocol, familyStats& f, core::telemetry::Sample& sample,
                  const PointSettings& settings);

// putPoint writes one point, replacing any of the same name.
void putPoint(core::telemetry::Sample& sample, std::string name, double value, uint8_t type);

}  // namespace qb::dbagent
