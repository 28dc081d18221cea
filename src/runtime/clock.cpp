#include "runtime/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "runtime/signal.h"

namespace qb::runtime {

void Waiter::Notify() {
  if (Mark()) Unpark(Word());
}

void Waiter::Unpark(const std::atomic<uint32_t>* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Waiter::Reset() { state_.store(kIdle, std::memory_order_release); }

bool Waiter::Wait(MonoTime deadline) {
  uint32_t s = kIdle;
  if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) return true;
  const bool forever = deadline == MonoTime::max();
  timespec until{};
  if (!forever) {
    const auto ns = deadline.time_since_epoch().count();
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  for (;;) {
    // An absolute deadline on the monotonic clock, which steady_clock is.
    const long r = syscall(SYS_futex, &state_, FUTEX_WAIT_BITSET_PRIVATE, kParked, forever ? nullptr : &until, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (state_.load(std::memory_order_acquire) == kNotified) return true;
    if (r != 0 && errno == ETIMEDOUT) {
      s = kParked;
      // A wake-up that comes with the deadline still counts.
      return !state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel);
    }
    // Interrupted, or a stray wake-up: park again.
  }
}

void AwaitNoWakers(const std::atomic<int>& wakers) {
  while (wakers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
  bool Park(Waiter& w, MonoTime deadline) override { return w.Wait(deadline); }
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
  w.Wait(MonoTime::max());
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
