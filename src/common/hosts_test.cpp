#include "common/hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qb::common {
namespace {

using namespace std::chrono_literals;

TEST(HostResolver, CachesOneAddressPerNameAndForgetsEvery30Minutes) {
  runtime::FakeClock clock;
  runtime::Chan<std::string> asked(16);
  HostResolver r(clock, [&](const std::string& host) -> runtime::Result<std::vector<std::string>> {
    asked.Send(host);
    if (host == "v4") return std::vector<std::string>{"10.0.0.1", "10.0.0.9"};
    if (host == "v6") return std::vector<std::string>{"2001:db8::1"};
    if (host == "mapped") return std::vector<std::string>{"::ffff:10.0.0.2"};
    if (host == "none") return std::vector<std::string>{};
    return runtime::Error("no such host");
  });
  r.Start();
  struct Case {
    const char* host;
    xnet::IP want;
  };
  const Case cases[] = {
      {"v4", {10, 0, 0, 1}},
      {"v6", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"mapped", {10, 0, 0, 2}},
      {"none", {}},
      {"fails", {}},
  };
  for (const Case& c : cases) r.Names().Send(c.host);
  for (const Case& c : cases) EXPECT_EQ(asked.Recv(), c.host);
  // The last look-up is stored once the task comes back for the next name.
  for (int i = 0; i < 5000 && !r.Cached("fails"); ++i) std::this_thread::sleep_for(1ms);
  for (const Case& c : cases) {
    std::optional<xnet::IP> got = r.Cached(c.host);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
  EXPECT_FALSE(r.Cached("never asked").has_value());

  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(HostResolver::kFlushEvery - 1s);
  EXPECT_TRUE(r.Cached("v4").has_value());
  clock.Advance(1s);
  for (int i = 0; i < 5000 && r.Cached("v4"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(r.Cached("v4").has_value());
  ASSERT_TRUE(clock.AwaitSleepers(1));  // and the next flush is pending
  EXPECT_EQ(r.Names().Cap(), 256u);
  r.Stop();
}

TEST(HostNames, LocalSpellingsAndHostPort) {
  for (const char* h : {"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"}) {
    EXPECT_TRUE(kLocalHostNames.count(h)) << h;
  }
  EXPECT_EQ(kLocalHostNames.size(), 10u);
  EXPECT_EQ(kLoopbackHostNames, (std::set<std::string, std::less<>>{"localhost", "127.0.0.1", "::1"}));

  struct Case {
    const char* text;
    bool match;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"db1:9042", true, "db1", "9042"}, {"[::1]:9042", true, "[::1]", "9042"},
      {"a:b:7", true, "a:b", "7"},       {"db1", false, "", ""},
      {"db1:", false, "", ""},           {"db1:90x", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(re2::RE2::FullMatch(c.text, HostPortPattern(), &host, &port), c.match) << c.text;
    if (c.match) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace qb::common
