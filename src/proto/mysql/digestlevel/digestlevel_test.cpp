#include "proto/mysql/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include "proto/pgsql/digestlevel/digestlevel.h"

namespace qb::proto::mysql::digestlevel {
namespace {

TEST(DigestLevelTest, SqlProtocols) {
  for (core::digest::SqlFlagsLevel* l :
       {&proto::mysql::digestlevel::DefaultLevel(), &proto::pgsql::digestlevel::DefaultLevel()}) {
    EXPECT_EQ(l->Flags(), 0u);
    EXPECT_TRUE(l->Increase());
    EXPECT_EQ(l->Flags(), 0x2A0u);
    EXPECT_FALSE(l->Increase());
    EXPECT_EQ(l->Value(), 1);
    l->Reset();
    EXPECT_EQ(l->Value(), 0);
    EXPECT_EQ(l->Flags(), 0u);
  }
  // Each package has its own setting.
  EXPECT_TRUE(proto::mysql::digestlevel::DefaultLevel().Increase());
  EXPECT_EQ(proto::pgsql::digestlevel::DigestFlags(), 0u);
  EXPECT_EQ(proto::mysql::digestlevel::DigestFlags(), 0x2A0u);
  proto::mysql::digestlevel::DefaultLevel().Reset();
}

}  // namespace
}  // namespace qb::proto::mysql::digestlevel
