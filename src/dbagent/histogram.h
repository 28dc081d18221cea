#pragma once
// The host's latency histogram: how many counted executions of one second
// fell into each latency band, written as one count point per band.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "runtime/clock.h"

namespace qb::dbagent {

// band is one latency band: its inclusive upper bound in seconds and its
// label.
struct band {
  uint64_t count = 0;
  double max = 0;
  std::string unitStr;
};

// Seconds is d in seconds: whole seconds plus the nanosecond rest / 1e9.
double Seconds(runtime::Duration d);

// BandOf is the bounded band of duration d, labelled in microseconds.
band BandOf(runtime::Duration d);

class histogram {
 public:
  // The label width is the larger of `width` and the longest band label; an
  // unbounded band labelled `maxUnitStr` is appended.
  histogram(int width, const std::string& minUnitStr, std::string maxUnitStr, std::vector<band> bands);

  // Inc counts one duration in seconds; at most 1 µs, or not a number, is
  // ignored.
  void Inc(double seconds);
  // AddSpecimen writes one 'c' point per band.
  void AddSpecimen(core::telemetry::Sample& sample) const;
  void Reset();

  const std::vector<band>& Bands() const { return bands_; }

 private:
  std::vector<band> bands_;
  std::vector<std::string> names_;  // the point name of each band, made once
};

histogram newHistogram(int width, const std::string& minUnitStr, std::string maxUnitStr, std::vector<band> bands);

// LatencyBands are the metrics loop's twelve bounded bands, 100 µs to 1 s.
std::vector<band> LatencyBands();

// NewLatencyHistogram is the metrics loop's histogram.
histogram NewLatencyHistogram();

}  // namespace qb::dbagent
