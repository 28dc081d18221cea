#pragma once
// Signal and WaitGroup: one-way events between tasks.

#include <condition_variable>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/waitable.h"

namespace qb::runtime {

// Signal is an event that can only be closed, once; any number of tasks wait for it.
class Signal : public Waitable {
 public:
  // Close is idempotent.
  void Close();
  bool IsClosed();
  void Wait();
  // WaitUntil returns whether the signal closed before the deadline.
  bool WaitUntil(MonoTime deadline, Clock& clock = SystemClock());

 private:
  std::condition_variable cv_;
  bool closed_ = false;
};

// WaitGroup waits for a counted set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qb::runtime
