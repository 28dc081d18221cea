#pragma once
// Fd: a descriptor that closes itself unless handed on, for the code that
// opens several in a row and gives up part way.

#include <unistd.h>

#include <utility>

namespace qb::runtime {

// Fd owns one descriptor (-1 for none).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  // Release hands the descriptor on; the Fd no longer closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Reset closes the descriptor now.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace qb::runtime
