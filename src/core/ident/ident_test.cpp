#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::core::ident {
namespace {

TEST(IdentTest, KnownTextsGiveTheirIds) {
  struct Case {
    std::string_view text;
    uint64_t id;
  };
  const Case cases[] = {
      {"", 0xd41d8cd98f00b204},
      {"unknown prepared statement", 0x4cf73f7d53fb0056},
      {"login", 0xd56b699830e77ba5},
      {"malformed query", 0xd4b19dbe58d566ca},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.id) << c.text;
  }
}

TEST(IdentTest, FixedIdsMatchTheirTexts) {
  EXPECT_EQ(IDFromString(UnknownPreparedStatementText), UnknownPreparedStatementID);
  EXPECT_EQ(IDFromString(LoginQueryText), LoginQueryID);
  EXPECT_EQ(IDFromString(MalformedQueryText), MalformedQueryID);
  EXPECT_EQ(IDFromString(EmptyQueryText), EmptyQueryID);
}

TEST(IdentTest, BytesAndTextAgreeOnAnyByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  EXPECT_EQ(IDFromBytes(bytes), IDFromString(all));
  // md5 of bytes 0x00..0xff is e2c865db4162bed963bfaa9ef6ac18f0.
  EXPECT_EQ(IDFromString(all), 0xe2c865db4162bed9u);
  EXPECT_EQ(IDFromBytes({}), EmptyQueryID);
}

}  // namespace
}  // namespace qb::core::ident
