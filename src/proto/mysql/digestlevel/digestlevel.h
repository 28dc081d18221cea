#pragma once
// The MySQL digest level: level 1 strips select, update and insert columns.

#include "core/digest/level.h"

namespace qb::proto::mysql::digestlevel {

// DefaultLevel is the package's one level, 0 when the process starts.
core::digest::SqlFlagsLevel& DefaultLevel();

// DigestFlags is the digest option bits the level currently asks for.
inline core::digest::SqlDigestFlags DigestFlags() { return DefaultLevel().Flags(); }

}  // namespace qb::proto::mysql::digestlevel
