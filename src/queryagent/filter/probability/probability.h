#pragma once
// Picks an event with the chance min(1, elapsed / interval), elapsed being
// the seconds since its family was last seen, and lets at most five picks
// per second through in all. Only the first event of a family in a second
// is considered.

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::probability {

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, int size, Uniform& uniform);
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  Uniform& uniform_;
};

// New is a DummyFilter unless interval ≥ 1 and size > 0.
FilterPtr New(double interval, int size, Uniform& uniform = ProcessUniform());

}  // namespace qb::queryagent::filter::probability
