#include "runtime/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace qb::runtime {
namespace {

TEST(Text, SplitAllKeepsEmptyPieces) {
  struct Case {
    std::string_view s, sep;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"a,,b", ",", {"a", "", "b"}},
      {"[::1]:80", "]:", {"[::1", "80"}},
      {"a]]:b", "]:", {"a]", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitAll(c.s, c.sep), c.want) << c.s;
}

TEST(Text, JoinAndReplaceAll) {
  EXPECT_EQ(Join({}, " or "), "");
  EXPECT_EQ(Join({"a"}, " or "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ","), "a,,b");

  struct Case {
    std::string s;
    std::string_view from, to, want;
  };
  const Case cases[] = {
      {"dst host a or dst host b", "dst", "src", "src host a or src host b"},
      {"aaa", "a", "aa", "aaaaaa"},  // what a replacement writes is not searched again
      {"abab", "ab", "", ""},
      {"none", "x", "y", "none"},
  };
  for (Case c : cases) {
    ReplaceAll(c.s, c.from, c.to);
    EXPECT_EQ(c.s, c.want) << c.from << " -> " << c.to;
  }
}

TEST(Text, CharactersAndCaseAreAsciiOnly) {
  EXPECT_EQ(Lower("Host: EXAMPLE.com"), "host: example.com");
  EXPECT_EQ(Lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // bytes of "ÉTÉ" beyond ASCII stay
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");
  std::string digits;
  for (int c = 0; c < 256; ++c) {
    if (IsDigit(static_cast<char>(c))) digits += static_cast<char>(c);
  }
  EXPECT_EQ(digits, "0123456789");
}

TEST(Text, ByteOrder) {
  const uint8_t b[] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xf8};
  EXPECT_EQ(BigEndian16(b), 0x8102);
  EXPECT_EQ(BigEndian32(b), 0x81020304u);
  EXPECT_EQ(BigEndian64(b), 0x81020304050607f8u);
  EXPECT_EQ(LittleEndian32(b), 0x04030281u);
  const std::string_view s(reinterpret_cast<const char*>(b), sizeof b);
  EXPECT_EQ(BigEndian32(s), 0x81020304u);
  EXPECT_EQ(BigEndian(s), 0x81020304050607f8u);
  EXPECT_EQ(BigEndian(s.substr(7)), 0xf8u);
  EXPECT_EQ(BigEndian(s.substr(0, 3)), 0x810203u);
  EXPECT_EQ(BigEndian({}), 0u);
}

// A pipe holds far less than the payload, so the writer sees short writes
// while the reader drains it.
TEST(Text, WriteAllGoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  Result<size_t> n = WriteAll(fds[1], payload);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, payload.size());
  EXPECT_TRUE(got == payload);
}

TEST(Text, WriteAllNamesTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  Result<size_t> n = WriteAll(fds[0], "x");  // the read end cannot be written
  ::close(fds[0]);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Bad file descriptor");
  EXPECT_TRUE(WriteAll(fds[0], "").ok());  // nothing to write touches no descriptor
}

TEST(Text, ErrorTextOfAResult) {
  EXPECT_EQ(ErrorText(Result<int>(1)), "<nil>");
  EXPECT_EQ(ErrorText(Result<int>(Error("short read"))), "short read");
  EXPECT_EQ(ErrorText(Status()), "<nil>");
  EXPECT_EQ(ErrorText(Status(Error::Eof())), "EOF");
}

}  // namespace
}  // namespace qb::runtime
