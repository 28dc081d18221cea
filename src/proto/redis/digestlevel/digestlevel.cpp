#include "proto/redis/digestlevel/digestlevel.h"

#include <mutex>

#include "core/digest/redis/redis.h"

namespace qb::proto::redis::digestlevel {

bool Level::Increase() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (level_ >= 1) return false;
  level_ = 1;
  core::digest::redis::SetDigestFlags(4);
  return true;
}

void Level::Reset() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  level_ = 0;
  core::digest::redis::SetDigestFlags(1);
}

int Level::Value() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return level_;
}

Level& DefaultLevel() {
  static Level level;
  return level;
}

}  // namespace qb::proto::redis::digestlevel
