#include "runtime/pool.h"

#include <algorithm>
#include <chrono>

#include "runtime/exit.h"
#include "runtime/go.h"

namespace qb::runtime {

void Serial::Wake() {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kQueued, std::memory_order_acq_rel)) {
        pool_.Submit(shared_from_this());
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kWokenWhileRunning, std::memory_order_acq_rel)) return;
    } else {
      return;  // a step is due already, or the task has ended
    }
  }
}

bool Serial::Ended() const { return state_.load(std::memory_order_acquire) == kEnded; }

void Serial::Run() {
  state_.store(kRunning, std::memory_order_release);
  bool more = false;
  try {
    more = step_();
  } catch (...) {
    ReportFault(name_, std::current_exception());
    ProcessExit(2);
  }
  if (!more) {
    state_.store(kEnded, std::memory_order_release);
    step_ = nullptr;
    return;
  }
  uint8_t s = kRunning;
  if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return;
  // Woken during the step: the next step waits its turn behind the tasks
  // woken before it, so one busy task cannot hold a worker.
  state_.store(kQueued, std::memory_order_release);
  pool_.Submit(shared_from_this());
}

std::shared_ptr<Serial> GoSerial(std::string name, std::function<bool()> step, WorkerPool& pool) {
  return std::shared_ptr<Serial>(new Serial(pool, std::move(name), std::move(step)));
}

namespace {

// How long an idle worker watches the run queue before it sleeps, in rounds
// of a pause instruction (tens of microseconds): about the cost of the wake
// it saves when work turns up, and little against the time a sleep lasts.
constexpr int kSpinRounds = 2000;

// How often a sleeper looks at the run queue while workers are in a step:
// the longest a ready task waits behind steps that are held up.
constexpr std::chrono::milliseconds kWatch{1};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t workers, IdleWait idle)
    : workers_(std::max<size_t>(workers, 1)), idle_(idle), parks_(std::make_unique<Park[]>(workers_)) {
  sleepers_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) {
    running_.Add();
    Go("worker " + std::to_string(i), [this, i] {
      Worker(i);
      running_.Done();
    });
  }
}

WorkerPool::~WorkerPool() {
  std::vector<size_t> sleepers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    sleepers.swap(sleepers_);
  }
  for (size_t i : sleepers) Unpark(i);
  running_.Wait();
}

std::shared_ptr<Serial> WorkerPool::TakeReadyLocked() {
  if (ready_.empty()) return nullptr;
  std::shared_ptr<Serial> s = std::move(ready_.front());
  ready_.pop_front();
  readyCount_.fetch_sub(1, std::memory_order_relaxed);
  return s;
}

void WorkerPool::Spin() {
  for (int i = 0; i < kSpinRounds && readyCount_.load(std::memory_order_relaxed) == 0; ++i) CpuRelax();
}

void WorkerPool::Worker(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (std::shared_ptr<Serial> s = TakeReadyLocked()) {
      ++inStep_;
      // More is ready than the workers in a step will take: another worker
      // shares it.
      const size_t helper = SleeperToWakeLocked();
      lock.unlock();
      if (helper != workers_) Unpark(helper);
      s->Run();
      s.reset();
      lock.lock();
      --inStep_;
      continue;
    }
    if (closed_) break;
    // One spinner at a time is enough to catch the next wake; more would
    // only burn processor time on a quiet pool.
    bool none = false;
    if (idle_ == IdleWait::kSpinThenSleep && spinning_.compare_exchange_strong(none, true, std::memory_order_relaxed)) {
      lock.unlock();
      Spin();
      lock.lock();
      // Under the lock, so that a Submit sees either the spinner or the
      // sleeper, never neither.
      spinning_.store(false, std::memory_order_relaxed);
      if (!ready_.empty() || closed_) continue;
    }
    Sleep(index, lock);
  }
}

void WorkerPool::Sleep(size_t index, std::unique_lock<std::mutex>& lock) {
  Park& park = parks_[index];
  for (;;) {
    const bool watch = inStep_ > 0 && !watching_;
    if (watch) watching_ = true;
    sleepers_.push_back(index);
    lock.unlock();
    bool woken = true;
    {
      std::unique_lock<std::mutex> parked(park.mu);
      if (watch) {
        woken = park.cv.wait_for(parked, kWatch, [&] { return park.woken; });
      } else {
        park.cv.wait(parked, [&] { return park.woken; });
      }
      park.woken = false;
    }
    lock.lock();
    if (watch) watching_ = false;
    if (woken) return;
    // The watch ran out; off the list of sleepers unless a Submit took it
    // off already (its Unpark is then on the way and finds a worker awake).
    auto it = std::find(sleepers_.begin(), sleepers_.end(), index);
    if (it == sleepers_.end()) return;
    sleepers_.erase(it);
    if (!ready_.empty() || closed_) return;
  }
}

void WorkerPool::Submit(std::shared_ptr<Serial> s) {
  size_t wake = workers_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.push_back(std::move(s));
    readyCount_.fetch_add(1, std::memory_order_relaxed);
    wake = SleeperToWakeLocked();
  }
  if (wake != workers_) Unpark(wake);
}

size_t WorkerPool::SleeperToWakeLocked() {
  if (spinning_.load(std::memory_order_relaxed) || sleepers_.empty()) return workers_;
  // The workers in a step will come for the ready tasks, unless a step is
  // held up; then the watcher will. A backlog of up to two tasks per worker
  // in a step is taken faster by those workers than by one woken for it.
  if (inStep_ > 0 && ready_.size() <= 2 * inStep_ && watching_) return workers_;
  const size_t w = sleepers_.back();
  sleepers_.pop_back();
  return w;
}

void WorkerPool::Unpark(size_t worker) {
  std::lock_guard<std::mutex> lock(parks_[worker].mu);
  parks_[worker].woken = true;
  parks_[worker].cv.notify_one();
}

WorkerPool& DefaultPool() {
  static WorkerPool* pool = new WorkerPool(Processors());
  return *pool;
}

Timers::~Timers() {
  bool wait;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    wait = started_;
    changed_.notify_all();
    waiter_.Notify();
  }
  if (wait) ended_.Wait();
}

void Timers::WakeAt(const std::shared_ptr<Serial>& s, MonoTime deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = alarms_.try_emplace(s.get(), deadline);
  if (!added) {
    if (it->second == deadline) return;
    order_.erase({it->second, s.get()});
    it->second = deadline;
  }
  order_.emplace(Key{deadline, s.get()}, s);
  if (!started_) {
    started_ = true;
    Go("timers", [this] { Loop(); });
  }
  RearmLocked();
}

void Timers::Cancel(const Serial& s) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = alarms_.find(&s);
  if (it == alarms_.end()) return;
  order_.erase({it->second, &s});
  alarms_.erase(it);
  RearmLocked();
  // The clock's owner may end it once the last task that used it is gone.
  changed_.wait(lock, [&] { return !order_.empty() || !parked_; });
}

void Timers::RearmLocked() {
  if (parked_ && (order_.empty() || order_.begin()->first.first != parkedFor_)) waiter_.Notify();
  changed_.notify_all();
}

void Timers::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<std::weak_ptr<Serial>> due;
  while (!closing_) {
    if (order_.empty()) {
      changed_.wait(lock, [&] { return closing_ || !order_.empty(); });
      continue;
    }
    const MonoTime next = order_.begin()->first.first;
    parked_ = true;
    parkedFor_ = next;
    waiter_.Reset();
    lock.unlock();
    clock_.Park(waiter_, next);
    const MonoTime now = clock_.Mono();
    lock.lock();
    parked_ = false;
    changed_.notify_all();
    while (!order_.empty() && order_.begin()->first.first <= now) {
      due.push_back(std::move(order_.begin()->second));
      alarms_.erase(order_.begin()->first.second);
      order_.erase(order_.begin());
    }
    if (due.empty()) continue;
    lock.unlock();
    for (std::weak_ptr<Serial>& w : due) {
      if (std::shared_ptr<Serial> s = w.lock()) s->Wake();
    }
    due.clear();
    lock.lock();
  }
  lock.unlock();
  ended_.Close();
}

}  // namespace qb::runtime
