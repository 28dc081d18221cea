#include "runtime/select.h"

#include <algorithm>

namespace qb::runtime {

int Select::AddCase(Waitable* source, std::function<bool()> fire) {
  cases_.push_back({source, std::move(fire), true});
  return static_cast<int>(cases_.size()) - 1;
}

void Select::Remove(int index) {
  if (index >= 0 && static_cast<size_t>(index) < cases_.size()) cases_[static_cast<size_t>(index)].active = false;
}

int Select::TryAll() {
  size_t n = cases_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (next_ + k) % n;
    if (cases_[i].active && cases_[i].fire()) {
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int Select::Wait() { return WaitUntil(MonoTime::max()); }

int Select::WaitUntil(MonoTime deadline, Clock& clock) {
  if (!AnyActive()) return -1;
  int fired = TryAll();
  if (fired >= 0) return fired;
  // Nothing is ready. While the longest linger of the inputs lasts, the
  // inputs with runs wake this wait only for a run; then anything does.
  Duration linger = Duration::zero();
  for (const Case& c : cases_) {
    if (c.active) linger = std::max(linger, c.source->Linger());
  }
  bool lingering = linger > Duration::zero();
  const MonoTime lingerEnd = lingering ? std::min(deadline, clock.Mono() + linger) : deadline;
  Waiter w;
  // The cases' callbacks run while `w` is on the sources and may throw (a
  // fault of the loop a case feeds): however this wait ends, `w` leaves
  // every source before it goes out of scope, or a later send or close
  // would wake a waiter that is gone.
  struct Leave {
    const std::vector<Case>& cases;
    Waiter& w;
    ~Leave() {
      for (const Case& c : cases) c.source->RemoveWaiter(&w);
    }
  } leave{cases_, w};
  for (;;) {
    if (!AnyActive()) return -1;
    w.Reset();
    for (Case& c : cases_) {
      if (c.active) c.source->AddWaiter(&w, lingering && c.source->Linger() > Duration::zero());
    }
    fired = TryAll();
    if (fired < 0) {
      const MonoTime until = lingering ? lingerEnd : deadline;
      const bool woken = clock.Park(w, until);
      if (!woken && clock.Mono() >= until) {
        fired = TryAll();
        if (fired < 0 && clock.Mono() >= deadline) return -1;
        lingering = false;
      }
    }
    for (Case& c : cases_) c.source->RemoveWaiter(&w);
    if (fired >= 0) return fired;
  }
}

bool Select::AnyActive() const {
  return std::any_of(cases_.begin(), cases_.end(), [](const Case& c) { return c.active; });
}

}  // namespace qb::runtime
