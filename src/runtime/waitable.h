#pragma once
// Waitable: what a Select can wait on (queues and signals), and Wakeups, the
// wake-ups of a change made under a source's lock, done once it is dropped.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// its record, and the source's owner may destroy the source. So a waiter's
// record is written to while the lock is held, and only unparked after it
// (see Waiter); a condition variable of the source is signalled after it,
// the source counting the wake-ups on their way and its destructor waiting
// for them.
class Wakeups {
 public:
  explicit Wakeups(Waitable& source) : source_(source) {}
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (size_t i = 0; i < parked_; ++i) Waiter::Unpark(words_[i]);
    if (cv_ == nullptr) return;
    if (all_) {
      cv_->notify_all();
    } else {
      cv_->notify_one();
    }
    source_.wakers_.fetch_sub(1, std::memory_order_release);
  }

  // With the source's lock held: wake `w`.
  void Add(Waiter* w) {
    if (!w->Mark()) return;
    if (parked_ == words_.size()) {
      // More waiters than a source has in practice: the rest wake at once.
      Waiter::Unpark(w->Word());
      return;
    }
    words_[parked_++] = w->Word();
  }
  // With the source's lock held: wake one, or every, thread waiting on `cv`,
  // a member of the source. A change wakes the threads of one condition
  // variable at most.
  void NotifyOne(std::condition_variable& cv) { Notify(cv, false); }
  void NotifyAll(std::condition_variable& cv) { Notify(cv, true); }

 private:
  static constexpr size_t kMostWaiters = 4;

  // The count is taken under the source's lock, which its owner takes to
  // see the change before it destroys the source.
  void Notify(std::condition_variable& cv, bool all) {
    if (cv_ == nullptr) source_.wakers_.fetch_add(1, std::memory_order_relaxed);
    cv_ = &cv;
    all_ = all_ || all;
  }

  Waitable& source_;
  std::condition_variable* cv_ = nullptr;
  bool all_ = false;
  // Unset past parked_: only the first parked_ are read.
  std::array<const std::atomic<uint32_t>*, kMostWaiters> words_;
  size_t parked_ = 0;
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
