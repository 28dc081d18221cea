#pragma once
// The plain last-seen sketch: seven hash rows of 32-bit "last seen" values
// (seconds or minute numbers; 0 means never). A lookup gives the smallest of
// a key's seven cells, so colliding keys can only make a key look seen
// earlier or later than it was, never lose it outright until overwritten.
// Fixed size, no allocation after creation, no lock: one owner task.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/lastseen/lastseen.h"

namespace qb::core::stats::sketch::lastseen32 {

// Sketch is a small value over shared rows: copies see the same cells.
class Sketch {
 public:
  // Update writes `value` into the key's cell of every row; true when none
  // of the previous cells was empty.
  bool Update(uint64_t key, uint32_t value);
  // Lookup is the smallest of the key's cells, or 0 when one is empty.
  uint32_t Lookup(uint64_t key) const;
  // LookupAndUpdate is Lookup before the write, then Update.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  // String is one "Modulus <row length>: [cells]" line per row.
  std::string String() const;

  // RowLength is the number of cells of row i.
  uint32_t RowLength(size_t i) const { return len_[i]; }

 private:
  friend Sketch NewSketch(int n);
  uint32_t& cell(size_t row, uint64_t key) const { return cells_.get()[off_[row] + mod_[row](key)]; }

  std::shared_ptr<uint32_t[]> cells_;
  std::array<uint32_t, lastseen::kRows> len_{};
  std::array<size_t, lastseen::kRows> off_{};
  std::array<lastseen::Modulus, lastseen::kRows> mod_{};
};

// NewSketch makes an empty sketch sized for n keys (rows of the seven primes
// from ceil(10·n/7)); more than 1,048,588 keys raise the fault
// "NewSketch unsupported size".
Sketch NewSketch(int n);

}  // namespace qb::core::stats::sketch::lastseen32
