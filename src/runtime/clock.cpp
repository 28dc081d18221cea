#include "runtime/clock.h"

#include <algorithm>
#include <thread>

#include "runtime/signal.h"

namespace qb::runtime {

Waiter::~Waiter() { AwaitNoWakers(wakers_); }

void Waiter::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
  }
  // After the unlock: woken under it, the parked thread would run only to
  // wait for the lock. The waker's caller keeps the record valid until this
  // returns (it holds the lock the waiter must take to leave its source, or
  // counts itself in wakers_).
  cv_.notify_all();
}

void AwaitNoWakers(const std::atomic<int>& wakers) {
  while (wakers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Waiter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  notified_ = false;
}

void Clock::Sleep(Duration d) { SleepUntil(Mono() + d); }

bool Clock::SleepUntil(MonoTime deadline, Signal* cut) {
  if (cut == nullptr) {
    Waiter w;
    while (Mono() < deadline) {
      w.Reset();
      Park(w, deadline);
    }
    return true;
  }
  return !cut->WaitUntil(deadline, *this);
}

class SystemClockImpl : public Clock {
 public:
  WallTime Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  MonoTime Mono() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  bool Park(Waiter& w, MonoTime deadline) override {
    std::unique_lock<std::mutex> lock(w.mu_);
    return w.cv_.wait_until(lock, deadline, [&] { return w.notified_; });
  }
};

Clock& SystemClock() {
  static SystemClockImpl* clock = new SystemClockImpl();  // never destroyed: tasks outlive main
  return *clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool FakeClock::Park(Waiter& w, MonoTime deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mono_ >= deadline) return false;
    sleepers_.push_back({&w, deadline});
    changed_.notify_all();
  }
  bool notified;
  {
    std::unique_lock<std::mutex> lock(w.mu_);
    w.cv_.wait(lock, [&] { return w.notified_; });
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.w == &w; });
    if (it != sleepers_.end()) sleepers_.erase(it);
    notified = mono_ < deadline;
    changed_.notify_all();
  }
  return notified;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += d;
  mono_ += d;
  for (const Sleeper& s : sleepers_) {
    if (s.deadline <= mono_) s.w->Notify();
  }
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_.size();
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

}  // namespace qb::runtime
