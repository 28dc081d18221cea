#pragma once
// Waitable: what a Select can wait on (queues and signals).

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace qb::runtime {

class Waitable {
 public:
  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  Waitable() = default;
  ~Waitable() = default;
  // Called with mu_ held whenever the state a waiter could wait for changes.
  void NotifyWaitersLocked() {
    for (Waiter* w : waiters_) w->Notify();
  }

  std::mutex mu_;

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace qb::runtime
