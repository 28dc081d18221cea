#include "proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

namespace qb::proto::mongo::digestlevel {
namespace {

TEST(DigestLevelTest, Mongo) {
  Level l;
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
    SortType sort;
    StripType strip;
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

}  // namespace
}  // namespace qb::proto::mongo::digestlevel
