#include "queryagent/ratedetector/ratedetector.h"

#include <chrono>

#include "runtime/format.h"

namespace qb::queryagent::ratedetector {
namespace {
int64_t UnixSeconds(runtime::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

Detector::Detector(double threshold, runtime::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(UnixSeconds(clock.Now())) {}

void Detector::Inc(double value, runtime::WallTime at) {
  const int64_t s = UnixSeconds(at);
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    // The run counts the bucket closed before this one: the verdict lags one
    // bucket. A NaN average counts as below.
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double avg = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += value;
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

bool Detector::Primed() const {
  const int64_t e = (UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  return e >= 2 && (e >= 4 || iterationsOverThreshold_ == 0);
}

bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

double Detector::Rate() const {
  if (HighRate()) return previousAvgRate_;
  return previousAvgRate_ < threshold_ ? previousAvgRate_ : threshold_ - 1;
}

std::string Detector::String() const {
  return runtime::Format("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_, HighRate());
}

}  // namespace qb::queryagent::ratedetector
