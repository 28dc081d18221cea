#include "proto/mongo/digestlevel/digestlevel.h"

#include <mutex>

namespace qb::proto::mongo::digestlevel {
namespace {
constexpr int kTop = 2;
constexpr SortType kSort[kTop + 1] = {2, 3, 3};
constexpr StripType kStrip[kTop + 1] = {2, 2, 3};
}  // namespace

bool Level::SetLevels(SortType sort, StripType strip) {
  int l = 0;
  while (l <= kTop && !(kSort[l] >= sort && kStrip[l] >= strip)) ++l;
  if (l > kTop) return false;
  std::unique_lock<std::shared_mutex> lock(mu_);
  sort_ = sort;
  strip_ = strip;
  level_.store(l, std::memory_order_relaxed);
  return true;
}

bool Level::Increase() {
  const int l = level_.load(std::memory_order_relaxed);
  if (l >= kTop) return false;
  level_.store(l + 1, std::memory_order_relaxed);
  SetLevels(kSort[l + 1], kStrip[l + 1]);
  return true;
}

void Level::Reset() {
  level_.store(0, std::memory_order_relaxed);
  SetLevels(kSort[0], kStrip[0]);
}

SortType Level::Sort() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return sort_;
}

StripType Level::Strip() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return strip_;
}

Level& DefaultLevel() {
  static Level level;
  return level;
}

}  // namespace qb::proto::mongo::digestlevel
