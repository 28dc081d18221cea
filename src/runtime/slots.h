#pragma once
// Slots: a counting bound on how many tasks hold something at once, for
// resources whose cost would otherwise grow with the number of tasks.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qb::runtime {

// Slots lets at most `count` holders in at once; Take waits, asleep, while
// every slot is held. A task that holds a slot must not wait for another of
// the same Slots, or tasks holding one each could wait for each other.
class Slots {
 public:
  explicit Slots(size_t count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  void Take();
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

// Slot is at most one held slot, given back on Release or when the Slot goes.
class Slot {
 public:
  Slot() = default;
  ~Slot() { Release(); }
  Slot(Slot&& o) noexcept : from_(o.from_) { o.from_ = nullptr; }
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Take holds a slot of `from`, waiting for one; a Slot that holds one
  // already keeps it and does not wait.
  void Take(Slots& from);
  void Release();
  bool Held() const { return from_ != nullptr; }

 private:
  Slots* from_ = nullptr;
};

}  // namespace qb::runtime
