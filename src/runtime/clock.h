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
// Notify(); a wake-up that comes before the park counts.
//
// It is one futex word, so that a wake-up writes to the record once: the
// woken thread may return and free the record as soon as it sees the word
// change, and the kernel call that follows to unpark it names the word's
// address only, which the kernel does not read (glibc's mutex unlock relies
// on the same). A stray wake-up of whatever takes that memory next is one
// that every futex user, this one too, waits through.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify();
  void Reset();
  // Wait parks the calling thread until a wake-up (true) or until the
  // monotonic clock reaches `deadline` (false); MonoTime::max(): no deadline.
  // The clocks' Park is made of it.
  bool Wait(MonoTime deadline);

 private:
  friend class Wakeups;
  enum State : uint32_t { kIdle, kParked, kNotified };
  // Mark is Notify's write to the record: true when the thread is parked
  // and needs Unpark(word) to run.
  bool Mark() { return state_.exchange(kNotified, std::memory_order_acq_rel) == kParked; }
  const std::atomic<uint32_t>* Word() const { return &state_; }
  static void Unpark(const std::atomic<uint32_t>* word);

  std::atomic<uint32_t> state_{kIdle};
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
