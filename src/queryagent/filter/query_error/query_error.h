#pragma once
// A failed execution, or one the server warned about, is an important sample.

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(runtime::WallTime, const Event& ev, Result in) override {
    return (!ev.Error().empty() || ev.Warnings() != 0) ? in | kSample | kImportant : in;
  }
};

}  // namespace qb::queryagent::filter::query_error
