#pragma once
// Test support: a fake clock that counts how often tasks park on it, so a test
// steps time only once the task under test has gone back to sleep.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace qb::core::polytick::testing {

class ParkCountingClock : public runtime::FakeClock {
 public:
  using FakeClock::FakeClock;

  bool Park(runtime::Waiter& w, runtime::MonoTime deadline) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++parks_;
      cv_.notify_all();
    }
    return FakeClock::Park(w, deadline);
  }

  uint64_t Parks() {
    std::lock_guard<std::mutex> lock(mu_);
    return parks_;
  }

  // AwaitParks waits, 10 s of real time at most, until n parks have begun.
  bool AwaitParks(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return parks_ >= n; });
  }

  // Step advances the clock by d and waits until the task parked on it has
  // woken, done its work and parked again.
  bool Step(runtime::Duration d) {
    uint64_t n = Parks();
    Advance(d);
    return AwaitParks(n + 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t parks_ = 0;
};

// LeakedClock makes a clock that is never destroyed: detached tasks may still
// be parked on it when the test ends.
inline ParkCountingClock& LeakedClock(runtime::WallTime start) {
  static auto* kept = new std::vector<ParkCountingClock*>();
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(new ParkCountingClock(start));
  return *kept->back();
}

}  // namespace qb::core::polytick::testing
