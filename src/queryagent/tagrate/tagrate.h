#pragma once
// Tag-rate detector: decides for each comment tag (name=value) whether it is
// new, that is not seen within a time window, and counts the new ones in a
// rate detector, so that a tag whose values never repeat can be caught.

#include <cstdint>
#include <string_view>

#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/ts/ts.h"
#include "queryagent/ratedetector/ratedetector.h"
#include "runtime/clock.h"

namespace qb::queryagent::tagrate {

// Crc64 is the reflected ECMA-182 CRC-64 with all-ones initial value and
// final XOR (check value of "123456789": 0x995DC9BBDF1939FA).
uint64_t Crc64(std::string_view bytes, uint64_t crc = 0);

// PairKey is the detector's key of a tag pair: the CRC-64 of name=value.
uint64_t PairKey(std::string_view name, std::string_view value);

class Detector {
 public:
  // The sketch holds max(size, 2 × threshold × timeThreshold) keys.
  Detector(int size, core::ts::Ts timeThreshold, double threshold, runtime::Clock& clock = runtime::SystemClock());

  // AddTag counts the pair when it was not seen within timeThreshold seconds
  // before `at`, and says whether it did.
  bool AddTag(std::string_view name, std::string_view value, core::ts::Ts at) {
    return AddKey(PairKey(name, value), at);
  }
  // AddKey is AddTag for a pair whose PairKey the caller kept.
  bool AddKey(uint64_t key, core::ts::Ts at);

  bool Primed() const { return rateDetector_.Primed(); }
  bool HighRate() const { return rateDetector_.HighRate(); }
  double RealRate() const { return rateDetector_.RealRate(); }
  const ratedetector::Detector& Rates() const { return rateDetector_; }

 private:
  core::stats::sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  core::ts::Ts timeThreshold_;
};

// SketchKeys is max(size, 2 × threshold × timeThreshold), the product cut to
// an int with NaN and negatives as 0 and overflow as the largest int.
int SketchKeys(int size, core::ts::Ts timeThreshold, double threshold);

}  // namespace qb::queryagent::tagrate
