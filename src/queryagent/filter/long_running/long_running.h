#pragma once
// Executions slower than the threshold are important samples; the decoder's
// placeholder latencies (0 and exactly 1 µs, for a time it could not
// measure) mark an execution of little interest.

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  double threshold_;
};

}  // namespace qb::queryagent::filter::long_running
