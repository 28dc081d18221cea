#pragma once
// Select: waits on several queues and signals and serves whichever is ready.

#include <functional>
#include <vector>

#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace qb::runtime {

// Select holds a set of cases. Wait() serves one ready case (a queued value,
// a closed queue, a closed signal) by calling its handler, and returns the
// case's index. A closed input stays ready; Remove() takes it out of the set.
class Select {
 public:
  template <typename T>
  int Recv(Chan<T>& ch, std::function<void(T)> on_value, std::function<void()> on_closed = {}) {
    return AddCase(&ch, [&ch, on_value = std::move(on_value), on_closed = std::move(on_closed)] {
      RecvResult<T> r = ch.TryRecv();
      if (r.ok()) {
        on_value(std::move(*r.value));
        return true;
      }
      if (r.closed()) {
        if (on_closed) on_closed();
        return true;
      }
      return false;
    });
  }

  int OnClose(Signal& s, std::function<void()> fn = {}) {
    return AddCase(&s, [&s, fn = std::move(fn)] {
      if (!s.IsClosed()) return false;
      if (fn) fn();
      return true;
    });
  }

  void Remove(int index);
  // Wait blocks until a case is served; -1 when no case is left.
  int Wait();
  // WaitUntil returns -1 when the deadline passes first.
  int WaitUntil(MonoTime deadline, Clock& clock = SystemClock());

 private:
  struct Case {
    Waitable* source;
    std::function<bool()> fire;
    bool active;
  };
  int AddCase(Waitable* source, std::function<bool()> fire);
  int TryAll();
  bool AnyActive() const;

  std::vector<Case> cases_;
  size_t next_ = 0;  // rotates the first case tried, so no input starves
};

}  // namespace qb::runtime
