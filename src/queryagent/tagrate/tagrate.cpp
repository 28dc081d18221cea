#include "queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qb::queryagent::tagrate {
namespace {

using core::stats::sketch::lastseen32p::SeenCertainty;

constexpr uint64_t kPoly = 0xC96C5795D7870F42;

constexpr std::array<uint64_t, 256> kTable = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}();

}  // namespace

uint64_t Crc64(std::string_view bytes, uint64_t crc) {
  crc = ~crc;
  for (char b : bytes) crc = kTable[(crc ^ static_cast<unsigned char>(b)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

int SketchKeys(int size, core::ts::Ts timeThreshold, double threshold) {
  // Configured thresholds can be anything; an out-of-range conversion would
  // be undefined.
  const double m = 2 * threshold * timeThreshold;
  int keys = 0;
  if (m >= static_cast<double>(std::numeric_limits<int>::max())) {
    keys = std::numeric_limits<int>::max();
  } else if (m > 0) {
    keys = static_cast<int>(m);
  }
  return std::max(size, keys);
}

Detector::Detector(int size, core::ts::Ts timeThreshold, double threshold, runtime::Clock& clock)
    : sketch_(SketchKeys(size, timeThreshold, threshold)),
      rateDetector_(threshold, clock),
      timeThreshold_(timeThreshold) {}

uint64_t PairKey(std::string_view name, std::string_view value) {
  uint64_t key = Crc64(name);
  key = Crc64("=", key);
  return Crc64(value, key);
}

bool Detector::AddKey(uint64_t key, core::ts::Ts at) {
  const auto seen = sketch_.LookupAndUpdate(key, at);
  // In 32-bit seconds, as the stamps are; the window wraps near the epoch.
  const core::ts::Ts since = at - timeThreshold_;
  if (seen.certainty == SeenCertainty::kSeen && seen.value > since) return false;
  rateDetector_.Inc(1, core::ts::Time(at));
  return true;
}

}  // namespace qb::queryagent::tagrate
