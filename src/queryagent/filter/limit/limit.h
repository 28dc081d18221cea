#pragma once
// At most `max` important samples a minute, and one per family a minute;
// audited samples have a budget of their own without the per-family rule.

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  // Most events are not important samples: their check is a test and a
  // return, without the work of the budgets.
  Result Check(runtime::WallTime now, const Event& ev, Result in) override {
    return in.Sample() && in.Important() ? CheckSample(now, ev, in) : in;
  }

  uint32_t remaining() const { return remaining_; }
  uint32_t auditedRemaining() const { return auditedRemaining_; }

 private:
  // Out of line, so that the check above keeps no registers for it.
  [[gnu::noinline]] Result CheckSample(runtime::WallTime now, const Event& ev, Result in);

  core::stats::sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;  // minute number
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// New is a DummyFilter when max < 1.
FilterPtr New(int max);

}  // namespace qb::queryagent::filter::limit
