#pragma once
// Timer: a periodic timer on a fixed schedule, driven by a Clock.

#include <optional>

#include "runtime/clock.h"
#include "runtime/signal.h"

namespace qb::core::polytick {

// Timer ticks every period, the first tick one period after it is made.
// Deadlines that passed while nobody waited are skipped, not delivered in a
// burst. One task waits on it.
class Timer {
 public:
  Timer(runtime::Duration period, runtime::Clock& clock);

  // Wait blocks until the next tick and gives the wall time at which it fired,
  // or nothing when `stop` closed first.
  std::optional<runtime::WallTime> Wait(runtime::Signal* stop = nullptr);

 private:
  const runtime::Duration period_;
  runtime::Clock& clock_;
  runtime::MonoTime next_;
};

}  // namespace qb::core::polytick
