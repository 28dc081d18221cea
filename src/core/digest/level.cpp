#include "core/digest/level.h"

#include <mutex>

#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"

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

DigestLevel* ChooseDigestLevel(std::string_view name) {
  if (name == "qb_mongo_query") return &proto::mongo::digestlevel::DefaultLevel();
  if (name == "qb_mysql_query") return &proto::mysql::digestlevel::DefaultLevel();
  if (name == "qb_pgsql_query") return &proto::pgsql::digestlevel::DefaultLevel();
  if (name == "qb_redis_query") return &proto::redis::digestlevel::DefaultLevel();
  return nullptr;
}

}  // namespace qb::core::digest
