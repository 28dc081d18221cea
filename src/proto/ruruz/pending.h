#pragma once
// The table of one connection's requests that wait for their response.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proto/ruruz/messages.h"

namespace qb::proto::ruruz {

// PendingMap holds the requests waiting for their response, by stream id, in
// the order they arrived, with the body size each holds. An entry may hold
// no state. It keeps its room between requests, so that the request and
// response of one exchange allocate nothing in it.
class PendingMap {
 public:
  size_t size() const { return size_; }
  size_t bytes() const { return bytes_; }

  // find gives the state held for `stream` (maybe null); false when the
  // stream has no entry.
  bool find(uint16_t stream, pendingState** state) const;
  // insert adds the entry of a stream that has none.
  void insert(uint16_t stream, std::unique_ptr<pendingState> state, size_t bytes);
  // take removes the entry of `stream` and gives its state; false when the
  // stream has no entry.
  bool take(uint16_t stream, std::unique_ptr<pendingState>* state);
  // oldest is the stream of the entry that arrived first; the map must not
  // be empty.
  uint16_t oldest() const { return slots_[head_].stream; }

  // forEach calls f(pendingState*) for every entry in arrival order.
  template <class F>
  void forEach(F&& f) const {
    for (uint32_t i = head_; i != kNone; i = slots_[i].next) f(slots_[i].state.get());
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    std::unique_ptr<pendingState> state;
    size_t bytes = 0;
    uint32_t prev = kNone, next = kNone;  // arrival order; `next` links free slots too
    uint16_t stream = 0;
  };
  // Home position of a stream in the index (Fibonacci hashing).
  size_t home(uint16_t stream) const { return static_cast<size_t>((uint32_t{stream} * 2654435769u) >> (32 - bits_)); }
  // Index position of the stream's entry, or kNone.
  size_t locate(uint16_t stream) const;
  void grow();

  std::vector<Slot> slots_;
  // Open addressing with linear probing: slot number + 1, 0 for empty.
  std::vector<uint32_t> index_;
  unsigned bits_ = 0;
  uint32_t head_ = kNone, tail_ = kNone, free_ = kNone;
  size_t size_ = 0;
  size_t bytes_ = 0;
};

}  // namespace qb::proto::ruruz
