#include "core/polytick/timer.h"

#include "runtime/fault.h"

namespace qb::core::polytick {

Timer::Timer(runtime::Duration period, runtime::Clock& clock)
    : period_(period), clock_(clock), next_(clock.Mono() + period) {
  if (period <= runtime::Duration(0)) throw runtime::Fault("non-positive interval for NewTicker");
}

std::optional<runtime::WallTime> Timer::Wait(runtime::Signal* stop) {
  if (!clock_.SleepUntil(next_, stop)) return std::nullopt;
  runtime::WallTime fired = clock_.Now();
  runtime::MonoTime now = clock_.Mono();
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  return fired;
}

}  // namespace qb::core::polytick
