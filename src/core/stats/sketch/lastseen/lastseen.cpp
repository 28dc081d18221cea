#include "core/stats/sketch/lastseen/lastseen.h"

#include <cmath>
#include <limits>

#include "runtime/fault.h"

namespace qb::core::stats::sketch::lastseen {
namespace {

// Bit j of word k stands for the odd number 128·k + 2·j + 1.
constexpr size_t kWords = 11704;

struct OddPrimes {
  std::array<uint64_t, kWords> bits{};

  OddPrimes() {
    bits.fill(~uint64_t{0});
    clear(1);
    for (uint64_t p = 3; p * p <= kPrimeTableLimit; p += 2) {
      if (!test(p)) continue;
      for (uint64_t m = p * p; m <= kPrimeTableLimit; m += 2 * p) clear(m);
    }
    // Odd numbers past the limit in the last word are not in the table.
    for (uint64_t m = kPrimeTableLimit + 2; m < 128 * kWords; m += 2) clear(m);
  }
  bool test(uint64_t odd) const { return bits[odd / 128] >> ((odd % 128) / 2) & 1; }
  void clear(uint64_t odd) { bits[odd / 128] &= ~(uint64_t{1} << ((odd % 128) / 2)); }
};

const OddPrimes& Table() {
  static const OddPrimes table;
  return table;
}

// Sizes are computed in doubles as the callers' configurations are; a value
// that does not fit the row-length type saturates instead of being undefined.
uint32_t SaturateU32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t x, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  if (x <= 2) {
    out.push_back(2);
    x = 3;
  }
  const OddPrimes& table = Table();
  for (uint64_t v = x | 1; v <= kPrimeTableLimit && out.size() < static_cast<size_t>(n); v += 2) {
    if (table.test(v)) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

std::array<uint32_t, kRows> RowLengths(int n) {
  const uint32_t x = SaturateU32(std::ceil(10.0 * n / 7.0));
  const std::vector<uint32_t> primes = GetPrimesFrom(x, kRows);
  if (primes.size() < kRows) throw runtime::Fault("NewSketch unsupported size");
  std::array<uint32_t, kRows> rows;
  for (size_t i = 0; i < kRows; ++i) rows[i] = primes[i];
  return rows;
}

}  // namespace qb::core::stats::sketch::lastseen
