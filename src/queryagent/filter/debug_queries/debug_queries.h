#pragma once
// Query families named for debugging are always sampled as important, even
// after a rate limit took their sample away.

#include <cstdint>
#include <map>

#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::map<uint64_t, bool> ids) : ids_(std::move(ids)) {}
  Result Check(runtime::WallTime, const Event& ev, Result in) override {
    auto it = ids_.find(ev.QueryID());
    return (it != ids_.end() && it->second) ? in | kSample | kImportant : in;
  }

 private:
  std::map<uint64_t, bool> ids_;
};

// New keeps the ids other than 0 that are marked true; a DummyFilter when
// none remains.
FilterPtr New(const std::map<uint64_t, bool>& ids);

}  // namespace qb::queryagent::filter::debug_queries
