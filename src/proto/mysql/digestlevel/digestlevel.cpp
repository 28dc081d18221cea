#include "proto/mysql/digestlevel/digestlevel.h"

namespace qb::proto::mysql::digestlevel {

core::digest::SqlFlagsLevel& DefaultLevel() {
  static core::digest::SqlFlagsLevel level;
  return level;
}

}  // namespace qb::proto::mysql::digestlevel
