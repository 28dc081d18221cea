#include "runtime/pool.h"

#include <algorithm>
#include <thread>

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

WorkerPool::WorkerPool(size_t workers) : workers_(std::max<size_t>(workers, 1)) {
  for (size_t i = 0; i < workers_; ++i) {
    running_.Add();
    Go("worker " + std::to_string(i), [this] {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        while (ready_.empty() && !closed_) {
          ++idle_;
          work_.wait(lock);
          --idle_;
        }
        if (ready_.empty()) break;
        std::shared_ptr<Serial> s = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        s->Run();
        s.reset();
        lock.lock();
      }
      lock.unlock();
      running_.Done();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    work_.notify_all();
  }
  running_.Wait();
}

void WorkerPool::Submit(std::shared_ptr<Serial> s) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_.push_back(std::move(s));
  if (idle_ > 0) work_.notify_one();
}

WorkerPool& DefaultPool() {
  static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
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
