#include "proto/redis/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include "core/digest/redis/redis.h"

namespace qb::proto::redis::digestlevel {
namespace {

TEST(DigestLevelTest, Redis) {
  auto& l = proto::redis::digestlevel::DefaultLevel();
  EXPECT_EQ(core::digest::redis::DigestFlags(), 1u);
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(core::digest::redis::DigestFlags(), 4u);
  EXPECT_FALSE(l.Increase());
  l.Reset();
  EXPECT_EQ(l.Value(), 0);
  EXPECT_EQ(core::digest::redis::DigestFlags(), 1u);
}

}  // namespace
}  // namespace qb::proto::redis::digestlevel
