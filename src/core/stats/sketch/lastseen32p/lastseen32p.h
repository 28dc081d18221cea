#pragma once
// Key-checking last-seen sketch: seven hash rows whose cells keep a value and
// the low half of the key that wrote it, so that a lookup can tell a key seen
// before from one only possibly seen. Fixed size; one task owns it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/lastseen.h"

namespace qb::core::stats::sketch::lastseen32p {

// SeenCertainty grades a lookup: not seen (a cell was empty), maybe seen (no
// cell carried the key's low bits), seen.
enum class SeenCertainty : uint8_t { kNotSeen = 0, kMaybeSeen = 1, kSeen = 2 };

struct Lookup {
  uint32_t value;
  SeenCertainty certainty;
};

class Sketch {
 public:
  // A sketch for about n keys; n above 1,048,588 raises the fault
  // "NewSketch unsupported size".
  explicit Sketch(int n);
  Sketch(const Sketch&) = delete;
  Sketch& operator=(const Sketch&) = delete;
  Sketch(Sketch&&) = default;
  Sketch& operator=(Sketch&&) = default;

  // LookupAndUpdate reports what the key's cells held and writes the value
  // (made non-decreasing) with the key into every row.
  Lookup LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  std::string String() const;

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }
  const std::array<uint32_t, lastseen::kRows>& RowLengths() const { return lengths_; }

 private:
  uint64_t& Cell(size_t row, uint64_t key);

  std::array<uint32_t, lastseen::kRows> lengths_;
  std::array<size_t, lastseen::kRows> offsets_;
  std::array<lastseen::Modulus, lastseen::kRows> mods_;
  std::shared_ptr<uint64_t[]> cells_;  // lastseen::ZeroedCells, one owner
  size_t total_ = 0;
  uint32_t capacity_;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

inline Sketch NewSketch(int n) { return Sketch(n); }

}  // namespace qb::core::stats::sketch::lastseen32p
