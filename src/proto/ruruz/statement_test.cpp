#include "proto/ruruz/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/ident/ident.h"

namespace qb::proto::ruruz {
namespace {

// Ids of recent digests are remembered: however many shapes go by, and
// however long, each id is still the one of its own digest.
TEST(Events, EveryIdIsThatOfItsDigest) {
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 1500; ++i) {
      // Letters: the digester folds a word's numeric tail.
      std::string column = {'c', static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26),
                            static_cast<char>('a' + i / 676)};
      if (i % 100 == 0) column.append(300 + i, 'c');
      auto d = DigestStatement("SELECT " + column + " FROM t WHERE k = 1");
      ASSERT_TRUE(d.has_value());
      ASSERT_EQ(d->queryID, core::ident::IDFromString(d->digest)) << d->digest;
    }
  }
}

TEST(Events, PasswordWordInAnyCaseAnywhere) {
  const std::pair<std::string_view, bool> cases[] = {
      {"update users set password=?", true},
      {"update users set PassWord=?", true},
      {"select user_password from t", true},
      {"ppppassword", true},
      {"password", true},
      {"passwor", false},
      {"pass word", false},
      {"p@ssword", false},
      {"", false},
      {"select p from t where x=?", false},
  };
  for (const auto& [digest, want] : cases) EXPECT_EQ(HoldsPasswordKeyword(digest), want) << digest;
}

}  // namespace
}  // namespace qb::proto::ruruz
