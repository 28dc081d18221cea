#pragma once
// Ends the chain for every event no earlier filter chose to sample.

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(runtime::WallTime, const Event&, Result in) override { return in.Sample() ? in : in | kDrop; }
};

}  // namespace qb::queryagent::filter::drop_unsampled
