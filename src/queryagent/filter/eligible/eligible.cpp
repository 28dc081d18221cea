#include "queryagent/filter/eligible/eligible.h"

#include <string_view>

namespace qb::queryagent::filter::eligible {

using namespace std::string_view_literals;

// The compares are of views, which weigh lengths before bytes: most texts
// differ in length from the one they are checked against.
Result EligibleFilter::Check(runtime::WallTime, const Event& ev, Result in) {
  const std::string_view action = ev.Action();
  if ((action != "query"sv && action != "execute"sv) || ev.IsCursorOp()) return in | kDrop;
  if (ev.TextIsEmpty()) return in | kUnimportant;
  for (const auto& tag : ev.Tags()) {
    if (std::string_view(tag.Name) == "qbopts"sv && std::string_view(tag.Value) == "sampleexplain"sv) {
      return in | kDrop;
    }
  }
  return in;
}

}  // namespace qb::queryagent::filter::eligible
