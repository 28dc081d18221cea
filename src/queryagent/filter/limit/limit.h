#pragma once
// At most `max` important samples a minute, and one per family a minute;
// audited samples have a budget of their own without the per-family rule.

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

  uint32_t remaining() const { return remaining_; }
  uint32_t auditedRemaining() const { return auditedRemaining_; }

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;  // minute number
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// New is a DummyFilter when max < 1.
FilterPtr New(int max);

}  // namespace qb::queryagent::filter::limit
