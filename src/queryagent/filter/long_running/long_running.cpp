#include "queryagent/filter/long_running/long_running.h"

#include <chrono>
#include <limits>

namespace qb::queryagent::filter::long_running {

namespace {

// Seconds is a duration in nanoseconds as the threshold is compared with:
// whole seconds and the rest apart, so that large durations keep their
// nanoseconds. It never falls as ns grows (each part and their sum round
// monotonically, and a second's last nanosecond rounds to at most the next
// whole second), so the durations above a threshold are one range.
double Seconds(int64_t ns) {
  const int64_t wholeSeconds = ns / 1'000'000'000;
  return static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// SlowFrom is the smallest ns whose Seconds is above the threshold, found by
// halving the range of durations; INT64_MAX when none is.
int64_t SlowFrom(double threshold) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!(Seconds(kMax) > threshold)) return kMax;
  // Offsets from kMin, unsigned, so that the range's middle never overflows.
  uint64_t lo = 0;
  uint64_t hi = static_cast<uint64_t>(kMax) - static_cast<uint64_t>(kMin);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (Seconds(static_cast<int64_t>(static_cast<uint64_t>(kMin) + mid)) > threshold) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<int64_t>(static_cast<uint64_t>(kMin) + lo);
}

}  // namespace

LongRunningFilter::LongRunningFilter(double thresholdSeconds)
    : threshold_(thresholdSeconds), slowFrom_(SlowFrom(thresholdSeconds)) {}

Result LongRunningFilter::Check(runtime::WallTime, const Event& ev, Result in) {
  const int64_t ns = ev.Duration().count();
  if (ns >= slowFrom_ && Seconds(ns) > threshold_) return in | kSample | kImportant;
  if (ns == 0 || ns == 1000) return in | kUnimportant;
  return in;
}

}  // namespace qb::queryagent::filter::long_running
