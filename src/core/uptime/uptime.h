#pragma once
// A coarse second counter that connections read to re-arm deadlines cheaply.

#include <atomic>
#include <cstdint>

#include "runtime/clock.h"

namespace qb::core::uptime {

// Counter holds 1 at start and, once started, grows by 1 per second from the
// second tick of its 1 s timer on. Ticks its task was too late for are lost, so
// it may lag behind the elapsed time but never goes back.
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  uint32_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }
  // Start counts on a task of its own, which runs until the process ends; the
  // counter and the clock must live as long.
  void Start(runtime::Clock& clock);

 private:
  std::atomic<uint32_t> seconds_{1};
};

// uptimeSeconds reads the process's counter.
uint32_t uptimeSeconds();

// Start starts the process's counter; the program entry calls it first thing.
void Start(runtime::Clock& clock = runtime::SystemClock());

}  // namespace qb::core::uptime
