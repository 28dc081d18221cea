#include "proto/ruruz/pending.h"

namespace qb::proto::ruruz {

bool PendingMap::find(uint16_t stream, pendingState** state) const {
  const size_t at = locate(stream);
  if (at == kNone) return false;
  *state = slots_[index_[at] - 1].state.get();
  return true;
}

size_t PendingMap::locate(uint16_t stream) const {
  if (size_ == 0) return kNone;
  const size_t mask = index_.size() - 1;
  for (size_t i = home(stream);; i = (i + 1) & mask) {
    const uint32_t v = index_[i];
    if (v == 0) return kNone;
    if (slots_[v - 1].stream == stream) return i;
  }
}

void PendingMap::insert(uint16_t stream, std::unique_ptr<pendingState> state, size_t bytes) {
  if (2 * (size_ + 1) > index_.size()) grow();
  uint32_t n = free_;
  if (n != kNone) {
    free_ = slots_[n].next;
  } else {
    n = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[n];
  s.state = std::move(state);
  s.bytes = bytes;
  s.stream = stream;
  s.prev = tail_;
  s.next = kNone;
  (tail_ == kNone ? head_ : slots_[tail_].next) = n;
  tail_ = n;
  const size_t mask = index_.size() - 1;
  size_t i = home(stream);
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = n + 1;
  ++size_;
  bytes_ += bytes;
}

bool PendingMap::take(uint16_t stream, std::unique_ptr<pendingState>* state) {
  size_t at = locate(stream);
  if (at == kNone) return false;
  const uint32_t n = index_[at] - 1;
  Slot& s = slots_[n];
  *state = std::move(s.state);
  (s.prev == kNone ? head_ : slots_[s.prev].next) = s.next;
  (s.next == kNone ? tail_ : slots_[s.next].prev) = s.prev;
  s.next = free_;
  free_ = n;
  --size_;
  bytes_ -= s.bytes;
  // Close the gap: move back every later entry of the probe run that may
  // sit at the freed position.
  const size_t mask = index_.size() - 1;
  index_[at] = 0;
  for (size_t j = (at + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const size_t h = home(slots_[index_[j] - 1].stream);
    const bool stays = at <= j ? (at < h && h <= j) : (at < h || h <= j);
    if (stays) continue;
    index_[at] = index_[j];
    index_[j] = 0;
    at = j;
  }
  return true;
}

void PendingMap::grow() {
  bits_ = bits_ == 0 ? 4 : bits_ + 1;
  index_.assign(size_t{1} << bits_, 0);
  const size_t mask = index_.size() - 1;
  for (uint32_t n = head_; n != kNone; n = slots_[n].next) {
    size_t i = home(slots_[n].stream);
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = n + 1;
  }
}

}  // namespace qb::proto::ruruz
