#pragma once
// Audits a query and user pair that this filter has not seen for an hour,
// whether or not it was sampled then.

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::audit_first {

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(int size) : sketch_(core::stats::sketch::lastseen32::NewSketch(size)) {}
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  core::stats::sketch::lastseen32::Sketch sketch_;
};

FilterPtr New(int size);

}  // namespace qb::queryagent::filter::audit_first
