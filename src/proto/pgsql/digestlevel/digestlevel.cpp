#include "proto/pgsql/digestlevel/digestlevel.h"

namespace qb::proto::pgsql::digestlevel {

core::digest::SqlFlagsLevel& DefaultLevel() {
  static core::digest::SqlFlagsLevel level;
  return level;
}

}  // namespace qb::proto::pgsql::digestlevel
