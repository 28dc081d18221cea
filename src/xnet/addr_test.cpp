#include "xnet/addr.h"

#include <gtest/gtest.h>

namespace qb::xnet {
namespace {

TEST(Addr, GetBindStrCanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1:80", "10.0.0.1:80"},
      {"010.0.0.1:080", "10.0.0.1:80"},
      {"[::1]:80", "[::1]:80"},
      {"::1:80", "[::1]:80"},
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"::ffff:10.0.0.1:80", "10.0.0.1:80"},
      {"fe80::1:443", "[fe80::1]:443"},
      {"[FE80:0:0:0:0:0:0:1]:443", "[fe80::1]:443"},
      {"0:80", "[::]:80"},
      {"0:1", "[::]:1"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"[::1:2]:1", "[::1:2]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1"},
      {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"[0:0:0:0:0:0:0:0]:9042", "[::]:9042"},
      {"[ABCD:EF01:0023:4567:89ab:cdef:0:1]:2", "[abcd:ef01:23:4567:89ab:cdef:0:1]:2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetBindStr(in), want) << in;
}

TEST(Addr, GetBindStrRefusals) {
  const char* bad[] = {"10.0.0.1",
                       "10.0.0.1:",
                       "10.0.0.1:65536",
                       "10.0.0.1:+80",
                       "localhost:80",
                       "1.2.3:80",
                       "[::1]80",
                       "[]:80",
                       "[::1]:80]:90",
                       "[fe80::1%eth0]:80",
                       "",
                       "0:",
                       "1:",
                       "256.0.0.1:80",
                       "1.2.3.4.5:80",
                       "[1:2:3:4:5:6:7:8:9]:1",
                       "[1::2::3]:1",
                       "[:::]:1",
                       "[12345::]:1",
                       "10.0.0.1: 80",
                       "[::1]:",
                       "[10.0.0.1:80",
                       "0:99999"};
  for (const char* in : bad) EXPECT_EQ(GetBindStr(in), "") << in;
}

TEST(Addr, GetIP) {
  EXPECT_EQ(GetIP("[1.2.3.4]"), (IP{1, 2, 3, 4}));
  EXPECT_TRUE(GetIP("[::1").empty());
  EXPECT_TRUE(GetIP("1").empty());
  EXPECT_EQ(GetIP("::1.2.3.4").size(), 16u);
  EXPECT_EQ(GetIP("::ffff:1.2.3.4"), (IP{1, 2, 3, 4}));
  EXPECT_EQ(GetIPStr("::FFFF:0:0"), "0.0.0.0");
  EXPECT_EQ(GetIPStr("::FFFF:1:0:0"), "::ffff:1:0:0");
  EXPECT_EQ(GetIPStr("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(GetIPStr("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4");
  EXPECT_EQ(GetIPStr("bogus"), "");
}

TEST(Addr, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"db1:80", "db1", 80},
      {"[db1]:80", "db1", 80},
      {"db1]:80", "db1", 80},
      {"[db1:80", "db1", 80},
      {"[fe80::1]:80", "fe80::1", 80},
      {"DB1:0080", "DB1", 80},
      {":80", "", 0},
      {"db1:", "", 0},
      {"db1", "", 0},
      {"a@db1:80", "", 0},
      {"db 1:80", "", 0},
      {"a,b:1", "", 0},
      {"x[y]:1", "", 0},
      {"db1:65536", "", 0},
      {"db!:1", "", 0},
      {"[]:1", "", 0},
  };
  for (const Case& c : cases) {
    const HostPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(Addr, GetOrResolveBindStr) {
  int calls = 0;
  std::string asked;
  Resolver stub = [&](const std::string& host) -> runtime::Result<std::vector<std::string>> {
    ++calls;
    asked = host;
    if (host == "gone") return runtime::Error("no such host");
    return std::vector<std::string>{"192.0.2.7", "2001:DB8::7", "not-an-ip", "192.0.2.7"};
  };
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:80", stub), std::vector<std::string>{"10.0.0.1:80"});
  EXPECT_EQ(GetOrResolveBindStr("0:80", stub), std::vector<std::string>{"[::]:80"});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(GetOrResolveBindStr("[db1]:0080", stub),
            (std::vector<std::string>{"192.0.2.7:80", "[2001:db8::7]:80", "192.0.2.7:80"}));
  EXPECT_EQ(asked, "db1");
  EXPECT_TRUE(GetOrResolveBindStr("gone:80", stub).empty());
  EXPECT_TRUE(GetOrResolveBindStr("a@b:80", stub).empty());
  EXPECT_EQ(calls, 2);
}

TEST(Addr, SystemResolverFindsLocalhost) {
  const auto r = GetOrResolveBindStr("localhost:9042");
  ASSERT_FALSE(r.empty());
  for (const auto& b : r) EXPECT_TRUE(b == "127.0.0.1:9042" || b == "[::1]:9042") << b;
}

TEST(Addr, TCPAddrText) {
  EXPECT_EQ((TCPAddr{IP{10, 0, 0, 1}, 9042}).String(), "10.0.0.1:9042");
  EXPECT_EQ((TCPAddr{GetIP("fd00::5"), 9042}).String(), "[fd00::5]:9042");
  EXPECT_EQ((TCPAddr{ParseIPLiteral("::ffff:10.0.0.1"), 1}).String(), "10.0.0.1:1");
}

}  // namespace
}  // namespace qb::xnet
