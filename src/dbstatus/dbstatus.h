#pragma once
// The liveness checkpoint: whether query metrics are still flowing. The
// metrics loop marks it after every Sample it queues; the packet sampler asks
// it before it reports the host's query traffic volume.

#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace qb::dbstatus {

// aliveThreshold is how long, in seconds, metrics count as flowing after the
// last checkpoint.
inline constexpr int aliveThreshold = 15;

// Checkpoint is one liveness mark on the monotonic time of its clock. Any task
// may use it.
class Checkpoint {
 public:
  explicit Checkpoint(runtime::Clock& clock = runtime::SystemClock()) : clock_(clock) {}

  // SetCheckPoint marks now.
  void SetCheckPoint();
  // IsAlive: a checkpoint was set, and less than aliveThreshold seconds
  // (fractions counted) have passed since the last one.
  bool IsAlive();

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::optional<runtime::MonoTime> at_;
};

// The process's checkpoint, on the system clock.
Checkpoint& Default();
void SetCheckPoint();
bool IsAlive();

}  // namespace qb::dbstatus
