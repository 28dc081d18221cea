#include "core/digest/level.h"

#include <mutex>

namespace qb::core::digest {

bool SqlFlagsLevel::Increase() {
  if (level_.load(std::memory_order_relaxed) >= 1) return false;
  level_.store(1, std::memory_order_relaxed);
  std::unique_lock<std::shared_mutex> lock(mu_);
  flags_ = kStripColumns;
  return true;
}

void SqlFlagsLevel::Reset() {
  level_.store(0, std::memory_order_relaxed);
  std::unique_lock<std::shared_mutex> lock(mu_);
  flags_ = 0;
}

SqlDigestFlags SqlFlagsLevel::Flags() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return flags_;
}

}  // namespace qb::core::digest
