#pragma once
// Shared sizing of the last-seen sketches: a table of primes gives each of the
// seven hash rows a distinct prime length, so that a key's cells in different
// rows are independent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qb::core::stats::sketch::lastseen {

// Every sketch has exactly this many rows.
inline constexpr size_t kRows = 7;

// The largest odd number the prime table covers.
inline constexpr uint32_t kPrimeTableLimit = 1498111;

// GetPrimesFrom is the first n primes not below x, in increasing order; fewer
// when the table (primes up to kPrimeTableLimit) ends first.
std::vector<uint32_t> GetPrimesFrom(uint32_t x, int n);

// RowLengths is the row lengths of a sketch for n keys: the seven primes not
// below ceil(10·n/7). Raises the fault "NewSketch unsupported size" when the
// table holds fewer than seven from there (n above 1,048,588).
std::array<uint32_t, kRows> RowLengths(int n);

}  // namespace qb::core::stats::sketch::lastseen
