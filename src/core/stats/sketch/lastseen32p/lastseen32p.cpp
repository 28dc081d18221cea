#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <algorithm>

#include "runtime/format.h"

namespace qb::core::stats::sketch::lastseen32p {

Sketch::Sketch(int n) : lengths_(lastseen::RowLengths(n)) {
  size_t total = 0;
  for (size_t i = 0; i < lastseen::kRows; ++i) {
    offsets_[i] = total;
    mods_[i] = lastseen::Modulus(lengths_[i]);
    total += lengths_[i];
  }
  cells_ = lastseen::ZeroedCells<uint64_t>(total);
  total_ = total;
  capacity_ = static_cast<uint32_t>((7 * static_cast<uint64_t>(lengths_[0]) + 9) / 10);
}

uint64_t& Sketch::Cell(size_t row, uint64_t key) { return cells_.get()[offsets_[row] + mods_[row](key)]; }

Lookup Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  // Values only grow, so a cell's value is a lower bound of the last time any
  // of its keys was seen; 0 stays the mark of an empty cell.
  if (firstValue_ == 0) {
    if (value == 0) value = 1;
    firstValue_ = value;
    lastValue_ = value;
  } else if (value < lastValue_) {
    value = lastValue_;
  } else {
    lastValue_ = value;
  }
  const uint64_t low = key & 0xFFFFFFFF;
  const uint64_t entry = static_cast<uint64_t>(value) << 32 | low;

  SeenCertainty certainty = SeenCertainty::kMaybeSeen;
  uint32_t result = 0xFFFFFFFF;
  for (size_t row = 0; row < lastseen::kRows; ++row) {
    uint64_t& cell = Cell(row, key);
    if (certainty != SeenCertainty::kNotSeen) {
      if (cell == 0) {
        certainty = SeenCertainty::kNotSeen;
        result = 0;
      } else if (certainty == SeenCertainty::kMaybeSeen) {
        const auto held = static_cast<uint32_t>(cell >> 32);
        if ((cell & 0xFFFFFFFF) == low) {
          certainty = SeenCertainty::kSeen;
          result = held;
        } else {
          result = std::min(result, held);
        }
      }
    }
    cell = entry;
  }
  if (certainty == SeenCertainty::kNotSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (certainty == SeenCertainty::kMaybeSeen) {
    ++usedUpper_;
  }
  return {result, certainty};
}

void Sketch::Reset() {
  std::fill(cells_.get(), cells_.get() + total_, 0);
  usedLower_ = 0;
  usedUpper_ = 0;
  firstValue_ = 0;
  lastValue_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (size_t row = 0; row < lastseen::kRows; ++row) {
    const uint64_t* first = cells_.get() + offsets_[row];
    const std::vector<uint64_t> cells(first, first + lengths_[row]);
    out += runtime::Format("Modulus %d: %v\n", lengths_[row], cells);
  }
  return out;
}

}  // namespace qb::core::stats::sketch::lastseen32p
