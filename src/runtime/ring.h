#pragma once
// Ring<T>: first-in first-out storage for a bounded queue. A circular buffer
// that grows to the most values the queue has held at once and keeps that
// room, so a queue in steady use allocates nothing per value. (A deque
// allocates a block every few values on the writer's side and frees it on
// the reader's, which on a busy queue between tasks is an allocator lock
// taken by two threads in turn.)

#include <cstddef>
#include <memory>
#include <utility>

namespace qb::runtime {

template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    std::allocator<T>().deallocate(buf_, cap_);
  }

  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& front() { return buf_[head_]; }
  void pop_front() {
    std::destroy_at(buf_ + head_);
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    --n_;
  }
  template <typename U>
  void push_back(U&& v) {
    if (n_ == cap_) grow();
    std::construct_at(buf_ + slot(n_), std::forward<U>(v));
    ++n_;
  }
  void clear() {
    while (n_ > 0) pop_front();
  }
  // swap exchanges the values and the room of two rings; no value is moved.
  void swap(Ring& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(n_, o.n_);
  }

 private:
  size_t slot(size_t i) const { return head_ + i < cap_ ? head_ + i : head_ + i - cap_; }
  void grow() {
    const size_t cap = cap_ == 0 ? 4 : 2 * cap_;
    T* buf = std::allocator<T>().allocate(cap);
    for (size_t i = 0; i < n_; ++i) {
      T* from = buf_ + slot(i);
      std::construct_at(buf + i, std::move(*from));
      std::destroy_at(from);
    }
    std::allocator<T>().deallocate(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;  // the slot of the front value
  size_t n_ = 0;
};

}  // namespace qb::runtime
