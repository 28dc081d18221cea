#pragma once
// Exponentially weighted moving averages.

#include <cstdint>
#include <memory>
#include <optional>

namespace qb::ewma {

// MovingAverage follows a stream of samples.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// SimpleEWMA averages over an age of 30 samples (decay 2/31) and takes its
// first sample as is.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// VariableEWMA has a chosen decay and a warm-up: it reads 0 until it has seen
// more than ten samples, then starts from their mean.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  void Set(double x) override;
  double Value() const override { return count_ <= kWarmup ? 0 : value_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // stops at kWarmup + 1
};

// NewMovingAverage gives a SimpleEWMA for no age or an age of exactly 30, and
// otherwise a VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qb::ewma
