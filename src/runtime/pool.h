#pragma once
// Serial tasks on a fixed pool of worker tasks, and the timers that wake them.
//
// A task that spends most of its life waiting for input (a connection that
// waits for its next packet) would cost an OS thread of its own; as a serial
// task it is a function run in steps, each step taking what has arrived, on
// whichever worker is free. Many such tasks share as many workers as the
// process has processors.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/procs.h"
#include "runtime/ring.h"
#include "runtime/signal.h"

namespace qb::runtime {

class WorkerPool;

// Serial is a task made of steps. A step never runs on two workers at once,
// and every step sees what the steps before it did. Wake asks for a step; a
// Wake during a step asks for one more after it, so nothing sent to the task
// before a Wake is missed. A step returns false when the task has ended:
// later Wakes do nothing.
class Serial : public std::enable_shared_from_this<Serial> {
 public:
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void Wake();
  // Ended: the last step has returned false.
  bool Ended() const;

 private:
  friend class WorkerPool;
  friend std::shared_ptr<Serial> GoSerial(std::string name, std::function<bool()> step, WorkerPool& pool);
  enum State : uint8_t { kIdle, kQueued, kRunning, kWokenWhileRunning, kEnded };

  Serial(WorkerPool& pool, std::string name, std::function<bool()> step)
      : pool_(pool), name_(std::move(name)), step_(std::move(step)) {}
  // Run is a worker's turn: one step, then the task goes idle, back to the end
  // of the pool's queue (woken meanwhile) or ends.
  void Run();

  WorkerPool& pool_;
  const std::string name_;
  std::function<bool()> step_;  // touched only by the worker running the task
  std::atomic<uint8_t> state_{kIdle};
};

// GoSerial starts a serial task named `name` on `pool`; its first step runs
// at its first Wake. A fault that escapes a step ends the process as one that
// escapes a task of Go does.
std::shared_ptr<Serial> GoSerial(std::string name, std::function<bool()> step, WorkerPool& pool);

// IdleWait is what a worker does when the run queue runs dry.
enum class IdleWait : uint8_t {
  kSpinThenSleep,  // watches the queue a moment first, on a processor of its own
  kSleep,          // sleeps at once, leaving the processor to the task that will wake it
};

// IdleWaitFor is the idle wait for a process with `processors` processors:
// a spin pays only while another processor runs the task that ends it.
inline IdleWait IdleWaitFor(size_t processors) { return processors > 1 ? IdleWait::kSpinThenSleep : IdleWait::kSleep; }

// WorkerPool is a fixed set of worker tasks that run the steps of serial
// tasks in the order they were woken.
class WorkerPool {
 public:
  // WorkerPool starts `workers` worker tasks (at least one).
  explicit WorkerPool(size_t workers, IdleWait idle = IdleWaitFor(Processors()));
  // The destructor ends the workers once they are idle. Every serial task of
  // the pool must have ended before.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t Size() const { return workers_; }

 private:
  friend class Serial;
  void Submit(std::shared_ptr<Serial> s);

  // Worker is one worker task's loop: steps while tasks are ready, then (if
  // the pool spins) a short spin, then sleep until Submit hands it a turn.
  void Worker(size_t index);
  // TakeReadyLocked pops the next ready task; none when the queue is empty.
  std::shared_ptr<Serial> TakeReadyLocked();
  // Spin watches the run queue for a while without the lock, and ends
  // early once a task is ready.
  void Spin();
  // Sleep parks the worker until Submit or a watch's end wakes it; it
  // returns with mu_ held.
  void Sleep(size_t index, std::unique_lock<std::mutex>& lock);
  // SleeperToWakeLocked picks the sleeper that a new ready task needs, if
  // any (the pool's size when none); Unpark wakes it, outside mu_.
  size_t SleeperToWakeLocked();
  void Unpark(size_t worker);

  const size_t workers_;
  const IdleWait idle_;
  // The run queue of the pool, not a queue between tasks: a serial task is on
  // it at most once, so its length is bounded by the number of tasks and a
  // Wake never waits for room.
  std::mutex mu_;
  Ring<std::shared_ptr<Serial>> ready_;
  // Wakes are what a pool of short steps pays most for, so a ready task
  // wakes a sleeping worker only when no worker will come for it soon:
  // a worker whose queue ran dry spins a little before it sleeps, and takes
  // a task woken meanwhile without a system call on either side; a worker
  // back from its step takes the next ready task. Submit wakes a sleeper
  // only when nobody spins and more tasks are ready than workers are in a
  // step. A step held up (by a full output queue) must not hold up the
  // tasks behind it: while any worker is in a step, one sleeper looks at
  // the queue every kWatch.
  std::atomic<size_t> readyCount_{0};  // ready_.size(), for the spinner
  std::atomic<bool> spinning_{false};
  size_t inStep_ = 0;      // under mu_
  bool watching_ = false;  // under mu_: a sleeper looks at the queue now and then
  // One parking place per worker: a sleeper is woken by name, the most
  // recently parked first (its cache is the warmest), outside the pool's
  // lock.
  struct Park {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::unique_ptr<Park[]> parks_;
  std::vector<size_t> sleepers_;  // under mu_
  bool closed_ = false;
  WaitGroup running_;
};

// DefaultPool is the process's pool: one worker per processor the process
// may run on (Processors() when it is first used), and the idle wait for
// that count. It starts on first use and is never destroyed.
WorkerPool& DefaultPool();

inline std::shared_ptr<Serial> GoSerial(std::string name, std::function<bool()> step) {
  return GoSerial(std::move(name), std::move(step), DefaultPool());
}

// Timers wakes serial tasks at deadlines of one clock. It holds one alarm per
// task, from one task of its own that waits on the clock only while an alarm
// is set.
class Timers {
 public:
  explicit Timers(Clock& clock) : clock_(clock) {}
  // The destructor waits for the timers' task to end. It does not touch the
  // clock, which may be gone already.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // WakeAt wakes `s` once the clock has reached `deadline`, in place of the
  // alarm `s` had. An alarm does not keep its task alive.
  void WakeAt(const std::shared_ptr<Serial>& s, MonoTime deadline);
  // Cancel drops the alarm of `s`. Once no alarm is left, the timers' task is
  // off the clock when Cancel returns.
  void Cancel(const Serial& s);

 private:
  using Key = std::pair<MonoTime, const Serial*>;
  void Loop();
  // Rearm tells the timers' task that the earliest alarm has changed.
  void RearmLocked();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;  // an alarm was set or the timers close; the task parked or unparked
  std::map<Key, std::weak_ptr<Serial>> order_;
  std::unordered_map<const Serial*, MonoTime> alarms_;
  Waiter waiter_;
  bool started_ = false;
  bool parked_ = false;   // the task waits on the clock, for parkedFor_
  MonoTime parkedFor_{};  // valid while parked_
  bool closing_ = false;
  Signal ended_;
};

}  // namespace qb::runtime
