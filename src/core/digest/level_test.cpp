#include "core/digest/level.h"

#include <gtest/gtest.h>

#include "core/digest/redis/redis.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"

namespace qb::core::digest {
namespace {

namespace mongo = proto::mongo::digestlevel;

TEST(DigestLevelTest, Mongo) {
  mongo::Level l;
  EXPECT_EQ(l.Value(), 0);
  EXPECT_EQ(l.Sort(), 2);
  EXPECT_EQ(l.Strip(), 2);
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(l.Value(), 1);
  EXPECT_EQ(l.Sort(), 3);
  EXPECT_EQ(l.Strip(), 2);
  EXPECT_TRUE(l.Increase());
  EXPECT_FALSE(l.Increase());
  EXPECT_EQ(l.Value(), 2);
  EXPECT_EQ(l.Sort(), 3);
  EXPECT_EQ(l.Strip(), 3);
  l.Reset();
  EXPECT_EQ(l.Value(), 0);
  EXPECT_EQ(l.Sort(), 2);
  EXPECT_EQ(l.Strip(), 2);

  struct Case {
    mongo::SortType sort;
    mongo::StripType strip;
    int level;
  };
  for (const Case& c : {Case{3, 2, 1}, {2, 3, 2}, {0, 0, 0}, {3, 3, 2}}) {
    EXPECT_TRUE(l.SetLevels(c.sort, c.strip));
    EXPECT_EQ(l.Value(), c.level) << +c.sort << " " << +c.strip;
    EXPECT_EQ(l.Sort(), c.sort);
    EXPECT_EQ(l.Strip(), c.strip);
  }
  // A pair that no level covers changes nothing.
  EXPECT_FALSE(l.SetLevels(4, 0));
  EXPECT_FALSE(l.SetLevels(0, 9));
  EXPECT_EQ(l.Value(), 2);
  EXPECT_EQ(l.Sort(), 3);
}

TEST(DigestLevelTest, SqlProtocols) {
  for (SqlFlagsLevel* l : {&proto::mysql::digestlevel::DefaultLevel(), &proto::pgsql::digestlevel::DefaultLevel()}) {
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

TEST(DigestLevelTest, Redis) {
  auto& l = proto::redis::digestlevel::DefaultLevel();
  EXPECT_EQ(redis::DigestFlags(), 1u);
  EXPECT_TRUE(l.Increase());
  EXPECT_EQ(redis::DigestFlags(), 4u);
  EXPECT_FALSE(l.Increase());
  l.Reset();
  EXPECT_EQ(l.Value(), 0);
  EXPECT_EQ(redis::DigestFlags(), 1u);
}

TEST(DigestLevelTest, ChosenByQueryTableName) {
  EXPECT_EQ(ChooseDigestLevel("qb_ruruz_query"), nullptr);
  EXPECT_EQ(ChooseDigestLevel(""), nullptr);
  EXPECT_EQ(ChooseDigestLevel("qb_mongo_query"), &mongo::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_mysql_query"), &proto::mysql::digestlevel::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_pgsql_query"), &proto::pgsql::digestlevel::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_redis_query"), &proto::redis::digestlevel::DefaultLevel());
}

}  // namespace
}  // namespace qb::core::digest
