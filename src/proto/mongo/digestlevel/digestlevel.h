#pragma once
// The MongoDB digest level: levels 0 to 2, each a pair of a sort level and a
// strip level for the MongoDB digester.

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "core/digest/level.h"

namespace qb::proto::mongo::digestlevel {

using SortType = uint8_t;
using StripType = uint8_t;

// Level is the package's level; its settings start at sort 2, strip 2.
class Level : public core::digest::DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int Value() const { return level_.load(std::memory_order_relaxed); }

  // SetLevels stores both settings and sets the level to the lowest one that
  // covers both. A pair no level covers (above 3) is refused: false, and
  // nothing changes.
  bool SetLevels(SortType sort, StripType strip);
  SortType Sort() const;
  StripType Strip() const;

 private:
  std::atomic<int> level_{0};
  mutable std::shared_mutex mu_;
  SortType sort_ = 2;
  StripType strip_ = 2;
};

// DefaultLevel is the package's one level.
Level& DefaultLevel();

}  // namespace qb::proto::mongo::digestlevel
