#include "queryagent/filter/eligible/eligible.h"

namespace qb::queryagent::filter::eligible {

Result EligibleFilter::Check(runtime::WallTime, const Event& ev, Result in) {
  const std::string& action = ev.Action();
  if ((action != "query" && action != "execute") || ev.IsCursorOp()) return in | kDrop;
  if (ev.TextIsEmpty()) return in | kUnimportant;
  for (const auto& tag : ev.Tags()) {
    if (tag.Name == "qbopts" && tag.Value == "sampleexplain") return in | kDrop;
  }
  return in;
}

}  // namespace qb::queryagent::filter::eligible
