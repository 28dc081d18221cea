#include "runtime/signal.h"

#include "runtime/fault.h"

namespace qb::runtime {

void Signal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  NotifyWaitersLocked();
}

bool Signal::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Signal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Signal::WaitUntil(MonoTime deadline, Clock& clock) {
  Waiter w;
  for (;;) {
    w.Reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return true;
    }
    AddWaiter(&w);
    if (IsClosed()) {
      RemoveWaiter(&w);
      return true;
    }
    bool woken = clock.Park(w, deadline);
    RemoveWaiter(&w);
    if (!woken && clock.Mono() >= deadline) return IsClosed();
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) throw Fault("negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace qb::runtime
