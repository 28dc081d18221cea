#pragma once
// Shared sizing of the last-seen sketches: a table of primes gives each of the
// seven hash rows a distinct prime length, so that a key's cells in different
// rows are independent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb::core::stats::sketch::lastseen {

// Every sketch has exactly this many rows.
inline constexpr size_t kRows = 7;

// The largest odd number the prime table covers.
inline constexpr uint32_t kPrimeTableLimit = 1498111;

// GetPrimesFrom is the first n primes not below x, in increasing order; fewer
// when the table (primes up to kPrimeTableLimit) ends first.
std::vector<uint32_t> GetPrimesFrom(uint32_t x, int n);

// Modulus gives key % d for a row length d fixed at creation, by a
// multiplication with its 128-bit reciprocal instead of a 64-bit division
// (tens of cycles, seven of them for each look-up). Exact for every 64-bit key
// and every length from 1 to 2^32 - 1: the reciprocal carries 128 bits, at
// least the 64 of the key plus the 32 of the length.
class Modulus {
 public:
  Modulus() = default;
  explicit Modulus(uint32_t d) : d_(d), m_(~static_cast<unsigned __int128>(0) / d + 1) {}

  uint32_t operator()(uint64_t key) const {
    // The fraction key / d to 128 bits, times d: the remainder is what
    // stands above the binary point.
    const unsigned __int128 frac = m_ * key;
    const unsigned __int128 low = static_cast<unsigned __int128>(static_cast<uint64_t>(frac)) * d_ >> 64;
    const unsigned __int128 high = (frac >> 64) * d_;
    return static_cast<uint32_t>((low + high) >> 64);
  }

 private:
  uint64_t d_ = 1;
  unsigned __int128 m_ = 0;
};

// RowLengths is the row lengths of a sketch for n keys: the seven primes not
// below ceil(10·n/7). Raises the fault "NewSketch unsupported size" when the
// table holds fewer than seven from there (n above 1,048,588).
std::array<uint32_t, kRows> RowLengths(int n);

// ZeroedBytes gives `bytes` zero bytes of anonymous memory of their own,
// unmapped when the last owner lets go; std::bad_alloc when none is left.
// A sketch is sized for its most keys when it is made, and a zero-filled heap
// array would be written through whole then, at every start; these pages are
// the kernel's zero pages until a cell on them is first written, so a run
// pays only for the pages its keys reach.
std::shared_ptr<void> ZeroedBytes(size_t bytes);

// ZeroedCells gives n zero cells of T from ZeroedBytes.
template <typename T>
std::shared_ptr<T[]> ZeroedCells(size_t n) {
  std::shared_ptr<void> mem = ZeroedBytes(n * sizeof(T));
  return std::shared_ptr<T[]>(mem, static_cast<T*>(mem.get()));
}

}  // namespace qb::core::stats::sketch::lastseen
