#include "proto/ruruz/render.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::proto::ruruz {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct RenderCase {
  fieldType type;
  const char* hex;
  const char* want;
};

TEST(Build, RendersEachTypeAsALiteral) {
  const RenderCase cases[] = {
      {0x0009, "00 00 00 01", "1"},
      {0x0009, "ff ff ff ff", "-1"},
      {0x0009, "ff ff ff", "-1"},
      {0x0009, "7f ff ff", "8388607"},
      {0x0009, "", "0"},
      {0x0009, "00 00 00 00 01", "<!type=09 len=5>"},
      {0x0002, "80 00 00 00 00 00 00 00", "-9223372036854775808"},
      {0x0014, "80", "-128"},
      {0x0013, "7f ff", "32767"},
      {0x000E, "ff 00 00 00 00", "-4294967296"},
      {0x000E, "01 00 00 00 00", "4294967296"},
      {0x000E, "00", "0"},
      {0x000E, "7f", "127"},
      {0x000E, "00 80", "128"},
      {0x000E, "ff", "-1"},
      {0x000E, "80", "-128"},
      {0x000E, "ff 7f", "-129"},
      {0x000E, "80 00 00 00 00 00 00 00 00", "-2361183241434822606848"},
      {0x0006, "00 00 00 02 30 39", "123.45"},
      {0x0006, "00 00 00 03 0c", "12E-3"},
      {0x0006, "00 00 00 00 07", "7"},
      {0x0006, "ff ff ff fe 05", "5E2"},
      {0x0006, "00 00 00 02 f4", "-0.12"},
      {0x0006, "00 00 00 01 85", "-12.3"},
      {0x0006, "00 00 00 02 fb", "-5E-2"},
      {0x0006, "00 00 00 02", "0"},
      {0x0006, "80 00 00 00 01", "1E2147483648"},
      {0x0006, "00 00 01", "<!type=06 len=3>"},
      {0x0007, "3f f8 00 00 00 00 00 00", "1.5"},
      {0x0007, "41 2e 84 80 00 00 00 00", "1e+06"},
      {0x0007, "3e e4 f8 b5 88 e3 68 f1", "1e-05"},
      {0x0007, "40 f8 6a 00 00 00 00 00", "100000"},
      {0x0007, "3f 1a 36 e2 eb 1c 43 2d", "0.0001"},
      {0x0007, "7f f8 00 00 00 00 00 00", "NaN"},
      {0x0007, "ff f0 00 00 00 00 00 00", "-Inf"},
      {0x0007, "c1 2e 84 80 00 00 00 00", "-1e+06"},
      {0x0008, "3d cc cc cd", "0.1"},
      {0x0008, "7f 80 00 00", "+Inf"},
      {0x0008, "3d cc cc", "<!type=08 len=3>"},
      {0x000B, "00 00 00 00 00 00 00 00", "'1970-01-01T00:00:00Z'"},
      {0x000B, "00 00 01 5d 3e f7 98 7b", "'2017-07-14T02:40:00.123Z'"},
      {0x000B, "ff ff ff ff ff ff ff ff", "'1969-12-31T23:59:59.999Z'"},
      {0x000B, "00 00 00 00 00 00 00 64", "'1970-01-01T00:00:00.1Z'"},
      {0x000B, "80 00 00 00 00 00 00 00", "'-292275055-05-16T16:47:04.192Z'"},
      {0x000B, "80 00 00 00 00 00 03 27", "'-292275055-05-16T16:47:04.999Z'"},
      {0x000B, "7f ff ff ff ff ff ff ff", "'292278994-08-17T07:12:55.807Z'"},
      {0x0011, "80 00 00 00", "'1970-01-01'"},
      {0x0011, "80 00 44 7c", "'2018-01-01'"},
      {0x0011, "7f f5 06 c6", "'0001-01-01'"},
      {0x0011, "00 00 00 00", "'-5877641-06-23'"},
      {0x0011, "ff ff ff ff", "'5881580-07-11'"},
      {0x0011, "", "0"},
      {0x000C, "a1 b2 c3 d4 e5 f6 a7 b8 c9 d0 e1 f2 a3 b4 c5 d6", "a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6"},
      {0x000F, "a1 b2", "<!type=0f len=2>"},
      {0x0010, "7f 00 00 01", "'127.0.0.1'"},
      {0x0010, "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", "'2001:db8::1'"},
      {0x0010, "00 00 00 00 00 00 00 00 00 00 ff ff 7f 00 00 01", "'127.0.0.1'"},
      {0x0010, "20 01 0d b8 00 00 00 01 00 00 00 00 00 01 00 00", "'2001:db8:0:1::1:0'"},
      {0x0010, "20 01 0d b8 00 01 00 00 00 01 00 01 00 01 00 01", "'2001:db8:1:0:1:1:1:1'"},
      {0x0010, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "'::'"},
      {0x0010, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "'::1'"},
      {0x0010, "7f 00 01", "<!type=10 len=3>"},
      {0x0004, "01", "true"},
      {0x0004, "00", "false"},
      {0x0004, "00 01", "<!type=04 len=2>"},
      {0x0003, "ab", "0xab"},
      {0x0003, "", "''"},
      {0x000D, "61 62", "'ab'"},
      {0x0001, "61 27 5c", R"('a\'\\')"},
      // Either byte alone still takes its backslash.
      {0x000D, "61 62 27", R"('ab\'')"},
      {0x000A, "5c 61 62", R"('\\ab')"},
      {0x0000, "00 01 02 03 04 05 06 07 08 09", "<!custom len=10>"},
      {0x0015, "00 01 02 03 04 05 06 07", "<!type=15 len=8>"},
      {0x0020, "00", "list<!>"},
      {0x0021, "00", "map<!,!>"},
      {0x0022, "00", "set<!>"},
      {0x0030, "00", "udt<!>"},
      {0x0031, "00", "tuple<!>"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(build(c.type, Hex(c.hex)), c.want) << "type " << c.type << " value " << c.hex;
  }
}

TEST(Build, AbsentValueIsNullForEveryType) {
  for (fieldType t : std::initializer_list<fieldType>{0x0000, 0x0003, 0x0009, 0x000D, 0x0020, 0x0030, 0x00ff}) {
    EXPECT_EQ(build(t, std::nullopt), "null");
  }
  EXPECT_EQ(build(0x000D, std::string_view()), "''");
}

TEST(Build, CutsLongTextsAndBlobs) {
  std::string text98(98, 'x'), text99(99, 'x');
  EXPECT_EQ(build(0x000D, text98), "'" + text98 + "'");
  EXPECT_EQ(build(0x000D, text99), "'" + std::string(96, 'x') + "..'");
  std::string blob49(49, '\xab'), blob50(50, '\xab');
  std::string r49 = build(0x0003, blob49);
  EXPECT_EQ(r49.size(), 100u);
  EXPECT_EQ(r49.substr(0, 4), "0xab");
  std::string hex48;
  for (int i = 0; i < 48; ++i) hex48 += "ab";
  EXPECT_EQ(build(0x0003, blob50), "0x" + hex48 + "..");
  // The cut counts bytes, escapes come after it.
  std::string quotes(99, '\'');
  EXPECT_EQ(build(0x000D, quotes).size(), 2 + 96 * 2 + 2u);
}

TEST(Build, BigNumbersUpToTheLimitAreDigits) {
  std::string v1024(1024, '\0');
  v1024[1023] = 5;
  EXPECT_EQ(build(0x000E, v1024), "5");
  std::string v1025(1025, '\x01');
  EXPECT_EQ(build(0x000E, v1025), "<!type=0e len=1025>");
  std::string d1025(1025, '\0');
  EXPECT_EQ(build(0x0006, d1025), "<!type=06 len=1025>");
  std::string huge(4 << 20, '\x7f');
  EXPECT_EQ(build(0x000E, huge), "<!type=0e len=4194304>");
  // The largest accepted varint: 2^8191 - 1 has 2466 digits.
  std::string max(1024, '\xff');
  max[0] = '\x7f';
  std::string digits = build(0x000E, max);
  EXPECT_EQ(digits.size(), 2466u);
  EXPECT_EQ(digits.substr(digits.size() - 3), "447");
}

}  // namespace
}  // namespace qb::proto::ruruz
