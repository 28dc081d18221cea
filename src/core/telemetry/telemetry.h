#pragma once
// Metric point records handed from the producers to the aggregator sender,
// and the scrubbing of metric name components.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "runtime/chan.h"

namespace qb::core::telemetry {

// Specimen is one metric point. Type is a letter: 'c' count for this interval,
// 'd' cumulative count, 'g' gauge, 't' timer.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

// Sample is the points of one host for one second, keyed by metric name. It is
// moved through the metric-point queue; whoever takes it owns it.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  std::map<std::string, Specimen> Points;
};

// StatsQueue is the metric-point queue: every producer puts its Samples on
// it, the aggregator sender alone takes them.
using StatsQueue = runtime::Chan<Sample>;

// Observation is one point flattened with its host and time. Rate is always 0.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;
};

// GetObservations gives one Observation per point, named by the Specimen's own
// Name (not the table key).
std::vector<Observation> GetObservations(const Sample& s);

// ScrubMetricNameComponent makes `text` safe as one dotted-path component:
// A-Z lowered; a-z, 0-9 and '?' kept; each run of other bytes becomes one '_',
// except at the start, where it is dropped.
std::string ScrubMetricNameComponent(std::string_view text);

// DigestNumbers folds each maximal run of ASCII digits into one '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace qb::core::telemetry
