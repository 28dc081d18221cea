#include "ewma/ewma.h"

namespace qb::ewma {
namespace {

constexpr double kSimpleDecay = 2 / (30.0 + 1);

}  // namespace

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmup) {
    ++count_;
    value_ /= kWarmup;
    value_ = value_ * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace qb::ewma
