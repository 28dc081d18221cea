#include "core/stats/sketch/lastseen/lastseen.h"

#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <new>

#include "runtime/fault.h"

namespace qb::core::stats::sketch::lastseen {
namespace {

// A number of the table is prime when no prime up to its square root divides
// it, so the primes below this root are all a test needs. Sketches are made
// with a handful of row lengths each, and a sieve of the whole table would
// cost more than every test a process ever makes.
constexpr uint32_t kRoot = 1224;
static_assert(uint64_t{kRoot} * kRoot > kPrimeTableLimit && uint64_t{kRoot - 1} * (kRoot - 1) <= kPrimeTableLimit);

struct SmallPrimes {
  std::array<uint16_t, kRoot> odd{};  // the odd primes below kRoot, in increasing order
  size_t n = 0;
};

constexpr SmallPrimes MakeSmallPrimes() {
  SmallPrimes s;
  for (uint32_t v = 3; v < kRoot; v += 2) {
    size_t i = 0;
    while (i < s.n && uint32_t{s.odd[i]} * s.odd[i] <= v && v % s.odd[i] != 0) ++i;
    if (i == s.n || uint32_t{s.odd[i]} * s.odd[i] > v) s.odd[s.n++] = static_cast<uint16_t>(v);
  }
  return s;
}

constexpr SmallPrimes kSmallPrimes = MakeSmallPrimes();

// IsOddPrime tells an odd number from 3 to kPrimeTableLimit prime.
bool IsOddPrime(uint32_t v) {
  for (size_t i = 0; i < kSmallPrimes.n; ++i) {
    const uint32_t p = kSmallPrimes.odd[i];
    if (p * p > v) break;
    if (v % p == 0) return false;
  }
  return true;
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
  for (uint64_t v = x | 1; v <= kPrimeTableLimit && out.size() < static_cast<size_t>(n); v += 2) {
    if (IsOddPrime(static_cast<uint32_t>(v))) out.push_back(static_cast<uint32_t>(v));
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

std::shared_ptr<void> ZeroedBytes(size_t bytes) {
  // A zero-length mapping is refused by the kernel; one byte stands for it.
  const size_t len = bytes == 0 ? 1 : bytes;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<void>(p, [len](void* q) { munmap(q, len); });
}

}  // namespace qb::core::stats::sketch::lastseen
