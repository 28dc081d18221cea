#include "runtime/slots.h"

namespace qb::runtime {

void Slots::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void Slots::Give() {
  // Woken under the lock: a taker that sees the slot free cannot go on to
  // destroy the Slots while this call still signals it.
  std::lock_guard<std::mutex> lock(mu_);
  ++free_;
  freed_.notify_one();
}

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    from_ = o.from_;
    o.from_ = nullptr;
  }
  return *this;
}

void Slot::Take(Slots& from) {
  if (from_ != nullptr) return;
  from.Take();
  from_ = &from;
}

void Slot::Release() {
  if (from_ == nullptr) return;
  from_->Give();
  from_ = nullptr;
}

}  // namespace qb::runtime
