#pragma once
// Digest levels: a per-protocol counter that makes that protocol's digests
// coarser, one step at a time, when too many distinct digests appear.

#include <atomic>
#include <shared_mutex>

#include "core/digest/digest.h"

namespace qb::core::digest {

// DigestLevel is how the sample-outcome tracker raises a protocol's level.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Increase raises the level one step and answers true, or answers false
  // and changes nothing at the top level.
  virtual bool Increase() = 0;
  // Reset returns to level 0 and restores its setting.
  virtual void Reset() = 0;
};

// SqlFlagsLevel is the two-step level of a SQL protocol: its digest option
// bits are 0 at level 0 and the three column strips at level 1.
class SqlFlagsLevel : public DigestLevel {
 public:
  static constexpr uint32_t kStripColumns = SqlDigestFlags::strip_select_columns |
                                            SqlDigestFlags::strip_update_columns | SqlDigestFlags::strip_insert_columns;

  bool Increase() override;
  void Reset() override;
  int Value() const { return level_.load(std::memory_order_relaxed); }
  // The digest option bits the level currently asks for.
  SqlDigestFlags Flags() const;

 private:
  std::atomic<int> level_{0};
  mutable std::shared_mutex mu_;
  SqlDigestFlags flags_ = 0;
};

}  // namespace qb::core::digest
