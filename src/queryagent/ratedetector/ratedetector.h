#pragma once
// Rate detector: averages a count per second over 90-second buckets and tells
// when that average has stayed at or above a threshold for several buckets
// in a row. One task owns a detector; it takes no lock.

#include <cstdint>
#include <string>

#include "runtime/clock.h"

namespace qb::queryagent::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // The detector's age is measured on `clock`'s wall time from now.
  explicit Detector(double threshold, runtime::Clock& clock = runtime::SystemClock());

  // Inc adds `value` at the Unix second of `at`. A change of bucket first
  // closes the current one; its average runs over the seconds that had
  // increments, not over the bucket's width.
  void Inc(double value, runtime::WallTime at);

  // Primed: old enough (two buckets) that its verdict means something.
  bool Primed() const;
  // HighRate: at least three completed buckets over the threshold in a row,
  // and the average not falling.
  bool HighRate() const;
  // Rate is the last bucket's average, held below the threshold unless the
  // rate is high.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }
  std::string String() const;

 private:
  runtime::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

inline Detector New(double threshold, runtime::Clock& clock = runtime::SystemClock()) {
  return Detector(threshold, clock);
}

}  // namespace qb::queryagent::ratedetector
