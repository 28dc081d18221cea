#pragma once
// Only executed statements with text are worth a sample: PREPARE, cursor
// operations and events tagged qbopts=sampleexplain are dropped; an event
// without text is of little interest.

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;
};

}  // namespace qb::queryagent::filter::eligible
