#pragma once
// Executions slower than the threshold are important samples; the decoder's
// placeholder latencies (0 and exactly 1 µs, for a time it could not
// measure) mark an execution of little interest.

#include <cstdint>

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds);
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  double threshold_;
  // The shortest duration in nanoseconds that is above the threshold
  // (INT64_MAX when none is): shorter ones, nearly every execution, are
  // told by one integer compare.
  int64_t slowFrom_;
};

}  // namespace qb::queryagent::filter::long_running
