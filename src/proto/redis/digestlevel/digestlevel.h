#pragma once
// The Redis digest level: the Redis digester's flags word is 1 at level 0
// and 4 at level 1.

#include <shared_mutex>

#include "core/digest/level.h"

namespace qb::proto::redis::digestlevel {

class Level : public core::digest::DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int Value() const;

 private:
  mutable std::shared_mutex mu_;
  int level_ = 0;
};

// DefaultLevel is the package's one level.
Level& DefaultLevel();

}  // namespace qb::proto::redis::digestlevel
