#include "queryagent/filter/debug_queries/debug_queries.h"

namespace qb::queryagent::filter::debug_queries {

FilterPtr New(const std::map<uint64_t, bool>& ids) {
  std::map<uint64_t, bool> kept;
  for (const auto& [id, on] : ids) {
    if (id != 0 && on) kept.emplace(id, true);
  }
  if (kept.empty()) return Dummy();
  return std::make_shared<DebugQueriesFilter>(std::move(kept));
}

}  // namespace qb::queryagent::filter::debug_queries
