#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <limits>

#include "runtime/format.h"

namespace qb::core::stats::sketch::lastseen32 {

using lastseen::kRows;

Sketch NewSketch(int n) {
  Sketch s;
  s.len_ = lastseen::RowLengths(n);
  size_t total = 0;
  for (size_t i = 0; i < kRows; ++i) {
    s.off_[i] = total;
    s.mod_[i] = lastseen::Modulus(s.len_[i]);
    total += s.len_[i];
  }
  s.cells_ = lastseen::ZeroedCells<uint32_t>(total);  // every cell empty
  return s;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool all_set = true;
  for (size_t i = 0; i < kRows; ++i) {
    uint32_t& c = cell(i, key);
    if (c == 0) all_set = false;
    c = value;
  }
  return all_set;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t least = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < kRows; ++i) {
    uint32_t c = cell(i, key);
    if (c == 0) return 0;
    least = std::min(least, c);
  }
  return least;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t least = std::numeric_limits<uint32_t>::max();
  bool empty = false;
  for (size_t i = 0; i < kRows; ++i) {
    uint32_t& c = cell(i, key);
    if (c == 0) empty = true;
    least = std::min(least, c);
    c = value;
  }
  return empty ? 0 : least;
}

void Sketch::Reset() {
  size_t total = off_[kRows - 1] + len_[kRows - 1];
  std::fill(cells_.get(), cells_.get() + total, 0u);
}

std::string Sketch::String() const {
  std::string out;
  for (size_t i = 0; i < kRows; ++i) {
    out += qb::runtime::Format("Modulus %d: [", len_[i]);
    for (uint32_t j = 0; j < len_[i]; ++j) {
      if (j > 0) out += ' ';
      out += std::to_string(cells_.get()[off_[i] + j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qb::core::stats::sketch::lastseen32
