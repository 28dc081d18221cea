#pragma once
// Clock: wall time, monotonic time and deadline waits, real or driven by hand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qb::runtime {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// Waiter is one parked thread. Queues, signals and fake clocks wake it by
// Notify(); the flag makes a wake-up that comes before the park count.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A source's waker may have picked this waiter under the source's lock
  // and still be on its way to Notify() once the waiter has left the
  // source: the record stays until that wake-up is done.
  ~Waiter();

  void Notify();
  void Reset();

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  friend class Wakeups;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  std::atomic<int> wakers_{0};  // wake-ups picked under a source's lock, not yet done
};

// AwaitNoWakers waits until no wake-up counted in `wakers` is on its way;
// such a wake-up is a few instructions from done, so the wait only yields.
void AwaitNoWakers(const std::atomic<int>& wakers);

class Signal;

// Clock is the source of time for everything whose timing is tested.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Mono() = 0;
  // Park blocks until `w` is notified (true) or Mono() reaches `deadline` (false).
  virtual bool Park(Waiter& w, MonoTime deadline) = 0;

  void Sleep(Duration d);
  // SleepUntil waits for the deadline; returns false when `cut` closed first.
  bool SleepUntil(MonoTime deadline, Signal* cut = nullptr);
};

// SystemClock is the real clock of the process.
Clock& SystemClock();

// FakeClock stands still until a test moves it. Sleepers wake when their
// deadline has been reached.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'000'000'000)));

  WallTime Now() override;
  MonoTime Mono() override;
  bool Park(Waiter& w, MonoTime deadline) override;

  // Advance moves wall and monotonic time forward together.
  void Advance(Duration d);
  // SetWall steps the wall clock alone (forward or back).
  void SetWall(WallTime t);
  // Sleepers is the number of threads parked on this clock right now.
  size_t Sleepers();
  // AwaitSleepers waits (in real time, at most `limit`) until at least n
  // threads are parked. Returns whether they are.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Sleeper {
    Waiter* w;
    MonoTime deadline;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace qb::runtime
