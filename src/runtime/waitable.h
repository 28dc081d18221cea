#pragma once
// Waitable: what a Select can wait on (queues and signals), and Wakeups, the
// wake-ups of a change made under a source's lock, done once it is dropped.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace qb::runtime {

class Wakeups;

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
  // The same, the waiters woken by `wake` once mu_ is dropped.
  void NotifyWaitersLocked(Wakeups& wake);
  // Wakes only the waiters that linger, or only those that do not.
  void NotifyWaitersLocked(bool lingering, Wakeups& wake);
  // AwaitWakers is for the destructor of a source that wakes through
  // Wakeups: it returns once no wake-up is on its way to the source's
  // members.
  void AwaitWakers() { AwaitNoWakers(wakers_); }

  std::mutex mu_;

 private:
  friend class Wakeups;
  struct Entry {
    Waiter* w;
    bool lingering;
  };
  const Duration linger_;
  std::vector<Entry> waiters_;
  std::atomic<int> wakers_{0};  // Wakeups that picked a wake-up here, not yet done
};

// Wakeups gathers the wake-ups a change of one source calls for, picked with
// the source's lock held, and does them when it goes out of scope: declared
// before the lock guard, it wakes once the lock is dropped. A thread woken
// while its waker still holds the lock runs only to find the lock held and
// sleeps again, two thread switches more for each wake-up when both share a
// processor.
//
// Once the lock is dropped, a waiter may return, leave the source and free
// its record, and the source's owner may destroy the source: both count the
// wake-ups on their way to them, and their destructors wait for these.
class Wakeups {
 public:
  explicit Wakeups(Waitable& source) : source_(source) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (!counted_) return;
    if (cv_ != nullptr) {
      if (all_) {
        cv_->notify_all();
      } else {
        cv_->notify_one();
      }
    }
    for (size_t i = 0; i < n_; ++i) {
      waiters_[i]->Notify();
      waiters_[i]->wakers_.fetch_sub(1, std::memory_order_release);
    }
    source_.wakers_.fetch_sub(1, std::memory_order_release);
  }

  // With the source's lock held: wake `w`.
  void Add(Waiter* w) {
    if (n_ == waiters_.size()) {
      // More waiters than a source has in practice: the rest wake at once.
      w->Notify();
      return;
    }
    Count();
    w->wakers_.fetch_add(1, std::memory_order_relaxed);
    waiters_[n_++] = w;
  }
  // With the source's lock held: wake one, or every, thread waiting on `cv`,
  // a member of the source. A change wakes the threads of one condition
  // variable at most.
  void NotifyOne(std::condition_variable& cv) { Notify(cv, false); }
  void NotifyAll(std::condition_variable& cv) { Notify(cv, true); }

 private:
  static constexpr size_t kMostWaiters = 4;

  void Notify(std::condition_variable& cv, bool all) {
    Count();
    cv_ = &cv;
    all_ = all_ || all;
  }
  // The counts are taken under the source's lock, which a waiter takes to
  // leave the source and an owner to see the change: either sees the count.
  void Count() {
    if (counted_) return;
    counted_ = true;
    source_.wakers_.fetch_add(1, std::memory_order_relaxed);
  }

  Waitable& source_;
  bool counted_ = false;
  std::condition_variable* cv_ = nullptr;
  bool all_ = false;
  std::array<Waiter*, kMostWaiters> waiters_{};
  size_t n_ = 0;
};

inline void Waitable::NotifyWaitersLocked(Wakeups& wake) {
  for (const Entry& e : waiters_) wake.Add(e.w);
}

inline void Waitable::NotifyWaitersLocked(bool lingering, Wakeups& wake) {
  for (const Entry& e : waiters_) {
    if (e.lingering == lingering) wake.Add(e.w);
  }
}

}  // namespace qb::runtime
