#pragma once
// Waitable: what a Select can wait on (queues and signals).

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace qb::runtime {

// A waiter either wants to hear of every change a reader could wait for, or
// it lingers: on a queue that hands its values over in runs it hears only of
// a run that has built up, and of a close.
class Waitable {
 public:
  void AddWaiter(Waiter* w, bool lingering = false) {
    std::lock_guard<std::mutex> lock(mu_);
    AddWaiterLocked(w, lingering);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    RemoveWaiterLocked(w);
  }
  // Linger is how long a Select waits for a run of this source to build up
  // before it sleeps until anything comes; zero for a source without runs.
  Duration Linger() const { return linger_; }

 protected:
  explicit Waitable(Duration linger = Duration::zero()) : linger_(linger) {}
  ~Waitable() = default;

  void AddWaiterLocked(Waiter* w, bool lingering) { waiters_.push_back({w, lingering}); }
  void RemoveWaiterLocked(Waiter* w) {
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [w](const Entry& e) { return e.w == w; }),
                   waiters_.end());
  }
  // Called with mu_ held whenever the state a waiter could wait for changes.
  void NotifyWaitersLocked() {
    for (const Entry& e : waiters_) e.w->Notify();
  }
  // Wakes only the waiters that linger, or only those that do not.
  void NotifyWaitersLocked(bool lingering) {
    for (const Entry& e : waiters_) {
      if (e.lingering == lingering) e.w->Notify();
    }
  }

  std::mutex mu_;

 private:
  struct Entry {
    Waiter* w;
    bool lingering;
  };
  const Duration linger_;
  std::vector<Entry> waiters_;
};

}  // namespace qb::runtime
