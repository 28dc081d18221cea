#include "runtime/select.h"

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
  Waiter w;
  for (;;) {
    bool any = false;
    for (const Case& c : cases_) any |= c.active;
    if (!any) return -1;
    w.Reset();
    for (Case& c : cases_) {
      if (c.active) c.source->AddWaiter(&w);
    }
    int fired = TryAll();
    if (fired < 0) {
      bool woken = clock.Park(w, deadline);
      if (!woken && clock.Mono() >= deadline) fired = TryAll();
      if (fired < 0 && !woken && clock.Mono() >= deadline) {
        for (Case& c : cases_) c.source->RemoveWaiter(&w);
        return -1;
      }
    }
    for (Case& c : cases_) c.source->RemoveWaiter(&w);
    if (fired >= 0) return fired;
  }
}

}  // namespace qb::runtime
