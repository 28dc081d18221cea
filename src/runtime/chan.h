#pragma once
// Chan<T>: the one queue between tasks. Bounded, FIFO, closable, many writers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/ring.h"
#include "runtime/waitable.h"

namespace qb::runtime {

enum class RecvStatus { kValue, kEmpty, kTimedOut, kClosed };

// RecvResult is what a non-blocking or deadline receive got.
template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::kValue; }
  bool closed() const { return status == RecvStatus::kClosed; }
};

// ChanRuns makes a queue hand its values over in runs: a reader that finds
// it empty, in Recv or in a Select, is woken once `size` values are queued,
// when the queue closes, or after `linger` at most. For queues whose reader
// is as fast as its writers, where waking it for every few values would
// cost more than the values themselves.
struct ChanRuns {
  size_t size;
  Duration linger;
  Clock* clock = nullptr;  // times the linger of Recv; none: the system clock
};

// A reader sees "closed" only after it has taken everything queued. A send on a
// closed queue, or a sender still blocked when the queue closes, raises QueueClosed.
//
// A reader that finds the queue empty lingers a moment before it sleeps, and
// a send wakes a lingering reader only once a run of values has built up:
// under a steady stream the reader wakes once per run, not once per value.
// A value waits at most kLinger (or the linger of the queue's runs); a full
// queue or a close wakes at once. Only a queue made with runs makes a
// Select linger as well.
//
// Wake-ups are made once the queue's lock is dropped (see Wakeups), so the
// destructor waits for any still on their way to the queue's own members.
template <typename T>
class Chan : public Waitable {
 public:
  static constexpr std::chrono::microseconds kLinger{50};

  explicit Chan(size_t capacity) : Chan(capacity, {std::clamp<size_t>(capacity / 4, 1, 64), kLinger}, false) {}
  Chan(size_t capacity, ChanRuns runs) : Chan(capacity, runs, true) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() { AwaitWakers(); }

  // Send blocks while the queue is full.
  void Send(T v) {
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_ && q_.size() >= cap_) {
      ++blocked_;
      not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_; });
      --blocked_;
    }
    if (closed_) throw QueueClosed();
    PushLocked(std::move(v), wake);
  }

  // TrySend queues v unless the queue is full.
  bool TrySend(T v) {
    Wakeups wake(*this);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw QueueClosed();
    if (q_.size() >= cap_) return false;
    PushLocked(std::move(v), wake);
    return true;
  }

  // TrySendSome queues copies of the first values of `vs`, in order, while
  // there is room, and says how many it queued: a run of values costs one
  // lock and at most one wake.
  size_t TrySendSome(const T* vs, size_t n) { return SendSome(vs, n); }
  // TryMoveSome is TrySendSome that moves the values it queues out of `vs`.
  size_t TryMoveSome(T* vs, size_t n) { return SendSome(std::make_move_iterator(vs), n); }

  // Room is how many values a send could queue now without blocking.
  size_t Room() {
    std::lock_guard<std::mutex> lock(mu_);
    return cap_ - q_.size();
  }

  // Recv blocks for the next value; nullopt once the queue is closed and empty.
  std::optional<T> Recv() {
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock(mu_);
    WaitLocked(lock);
    if (q_.empty()) return std::nullopt;
    return PopLocked(wake);
  }

  // RecvBatch blocks as Recv does, then moves up to `max` queued values, in
  // order, to the end of `out`; false once the queue is closed and empty.
  bool RecvBatch(std::vector<T>& out, size_t max) {
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock(mu_);
    WaitLocked(lock);
    return TakeLocked(out, max, wake) > 0;
  }

  // TryRecvBatch moves up to `max` queued values to the end of `out` without
  // waiting and says how many.
  size_t TryRecvBatch(std::vector<T>& out, size_t max) {
    Wakeups wake(*this);
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked(out, max, wake);
  }
  // TryRecvRing is TryRecvBatch into a ring. When `out` is empty and at
  // most `max` values are queued, the queue hands over its whole storage in
  // exchange for that of `out`: a reader that takes values in runs then
  // moves none of them.
  size_t TryRecvRing(Ring<T>& out, size_t max) {
    Wakeups wake(*this);
    std::lock_guard<std::mutex> lock(mu_);
    const size_t k = std::min(max, q_.size());
    if (out.empty() && k == q_.size()) {
      q_.swap(out);
    } else {
      for (size_t i = 0; i < k; ++i) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
      }
    }
    NotifyTakenLocked(k, wake);
    return k;
  }

  RecvResult<T> TryRecv() {
    Wakeups wake(*this);
    std::lock_guard<std::mutex> lock(mu_);
    if (!q_.empty()) return {RecvStatus::kValue, PopLocked(wake)};
    return {closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
  }

  // RecvUntil waits for a value until the deadline of `clock`.
  RecvResult<T> RecvUntil(MonoTime deadline, Clock& clock = SystemClock()) {
    Waiter w;
    for (;;) {
      w.Reset();
      AddWaiter(&w);
      RecvResult<T> r = TryRecv();
      if (r.status != RecvStatus::kEmpty) {
        RemoveWaiter(&w);
        return r;
      }
      bool woken = clock.Park(w, deadline);
      RemoveWaiter(&w);
      if (!woken && clock.Mono() >= deadline) {
        r = TryRecv();
        if (r.status == RecvStatus::kEmpty) r.status = RecvStatus::kTimedOut;
        return r;
      }
    }
  }

  // Close is idempotent; it wakes every blocked reader and sender.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    NotifyWaitersLocked();
  }

  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Len() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  Chan(size_t capacity, ChanRuns runs, bool selectsLinger)
      : Waitable(selectsLinger ? runs.linger : Duration::zero()),
        cap_(capacity == 0 ? 1 : capacity),
        wakeAt_(std::clamp<size_t>(runs.size, 1, cap_)),
        linger_(runs.linger),
        clock_(runs.clock != nullptr ? *runs.clock : SystemClock()) {}

  template <typename It>
  size_t SendSome(It vs, size_t n) {
    Wakeups wake(*this);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw QueueClosed();
    const size_t before = q_.size();
    const size_t k = std::min(n, cap_ - before);
    for (size_t i = 0; i < k; ++i, ++vs) q_.push_back(*vs);
    if (k > 0) NotifyPushedLocked(before, wake);
    return k;
  }
  void WaitLocked(std::unique_lock<std::mutex>& lock) {
    if (!q_.empty() || closed_) return;
    LingerLocked(lock);
    if (!q_.empty() || closed_) return;
    ++sleeping_;
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    --sleeping_;
  }
  // LingerLocked waits, as a lingering waiter, for a run, a close or the end
  // of the linger.
  void LingerLocked(std::unique_lock<std::mutex>& lock) {
    Waiter w;
    AddWaiterLocked(&w, true);
    const MonoTime deadline = clock_.Mono() + linger_;
    while (!closed_ && q_.size() < wakeAt_) {
      lock.unlock();
      const bool woken = clock_.Park(w, deadline);
      lock.lock();
      if (!woken) break;
      w.Reset();
    }
    RemoveWaiterLocked(&w);
  }
  void PushLocked(T v, Wakeups& wake) {
    const size_t before = q_.size();
    q_.push_back(std::move(v));
    NotifyPushedLocked(before, wake);
  }
  // The queue held `before` values and now holds more. Each kind of waiter
  // hears only of what it waits for: a sleeping reader of the first value,
  // a lingering one of the run.
  void NotifyPushedLocked(size_t before, Wakeups& wake) {
    if (sleeping_ > 0) {
      if (q_.size() - before > 1) {
        wake.NotifyAll(not_empty_);
      } else {
        wake.NotifyOne(not_empty_);
      }
    }
    const bool run = before < wakeAt_ && q_.size() >= wakeAt_;
    if (before == 0 && run) {
      NotifyWaitersLocked(wake);
    } else if (before == 0 || run) {
      NotifyWaitersLocked(run, wake);
    }
  }
  T PopLocked(Wakeups& wake) {
    T v = std::move(q_.front());
    q_.pop_front();
    if (blocked_ > 0) wake.NotifyOne(not_full_);
    return v;
  }
  size_t TakeLocked(std::vector<T>& out, size_t max, Wakeups& wake) {
    const size_t k = std::min(max, q_.size());
    for (size_t i = 0; i < k; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    NotifyTakenLocked(k, wake);
    return k;
  }
  // `k` values were taken: as many blocked senders may go on.
  void NotifyTakenLocked(size_t k, Wakeups& wake) {
    if (blocked_ == 0) return;
    if (k > 1) {
      wake.NotifyAll(not_full_);
    } else if (k == 1) {
      wake.NotifyOne(not_full_);
    }
  }

  const size_t cap_;
  const size_t wakeAt_;  // the run that wakes a lingering reader
  const Duration linger_;
  Clock& clock_;
  Ring<T> q_;
  bool closed_ = false;
  int sleeping_ = 0;  // readers asleep in Recv after their linger
  int blocked_ = 0;   // senders waiting for room
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace qb::runtime
