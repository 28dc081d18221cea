#include "queryagent/filter/long_running/long_running.h"

#include <chrono>

namespace qb::queryagent::filter::long_running {

Result LongRunningFilter::Check(runtime::WallTime, const Event& ev, Result in) {
  const runtime::Duration d = ev.Duration();
  const int64_t ns = d.count();
  // Whole seconds and the rest apart, so that large durations keep their nanoseconds.
  const int64_t wholeSeconds = ns / 1'000'000'000;
  const double seconds = static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  if (seconds > threshold_) return in | kSample | kImportant;
  if (ns == 0 || ns == 1000) return in | kUnimportant;
  return in;
}

}  // namespace qb::queryagent::filter::long_running
