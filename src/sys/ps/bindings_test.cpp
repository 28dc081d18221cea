#include "sys/ps/bindings.h"

#include <gtest/gtest.h>

namespace qb::sys::ps {
namespace {

xnet::Resolver Stub() {
  return [](const std::string& host) -> runtime::Result<std::vector<std::string>> {
    if (host == "db") return std::vector<std::string>{"10.0.0.9", "fd00::9"};
    return runtime::Error("unknown host");
  };
}

TEST(Bindings, ParsesAndNormalises) {
  auto b = ParseBindings("127.0.0.1:9042", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bind, std::vector<std::string>{"127.0.0.1:9042"});
  EXPECT_EQ(b->GetNamespace(), "");
  EXPECT_FALSE(b->RequiresIPv6());
  EXPECT_EQ(b->String(), "127.0.0.1:9042");

  b = ParseBindings("0.0.0.0:9042,0:9042", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "0.0.0.0:9042,[::]:9042");
  EXPECT_TRUE(b->RequiresIPv6());

  EXPECT_EQ(GetBinds(ParseBindings("10.0.0.2:9042,10.0.0.1:9042", false)), "10.0.0.2:9042,10.0.0.1:9042");
  EXPECT_EQ(GetBinds(ParseBindings("10.0.0.2:9042,10.0.0.1:9042", true, Stub())), "10.0.0.1:9042,10.0.0.2:9042");
  EXPECT_EQ(GetBinds(ParseBindings("127.0.0.1:9042,127.0.0.1:9042", false)), "127.0.0.1:9042,127.0.0.1:9042");
}

TEST(Bindings, ResolvesHostNamesAndSortsTogether) {
  EXPECT_FALSE(ParseBindings("db:9042", false, Stub()));
  EXPECT_EQ(GetBinds(ParseBindings("db:9042,10.0.0.1:9042", true, Stub())),
            "10.0.0.1:9042,10.0.0.9:9042,[fd00::9]:9042");
  EXPECT_FALSE(ParseBindings("nohost:9042,10.0.0.1:9042", true, Stub()));
}

TEST(Bindings, Namespace) {
  auto b = ParseBindings("ns1@(127.0.0.1:9042,[::1]:9042)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetNamespace(), "ns1");
  EXPECT_EQ(b->bind.size(), 2u);
  EXPECT_EQ(b->String(), "ns1@(127.0.0.1:9042,[::1]:9042)");
  EXPECT_EQ(b->GetBinds(), "127.0.0.1:9042,[::1]:9042");
}

TEST(Bindings, Refusals) {
  const char* bad[] = {"",
                       "127.0.0.1:9042,",
                       "127.0.0.1:9042, 10.0.0.1:9042",
                       "@(127.0.0.1:9042)",
                       "ns1@()",
                       "ns1@(127.0.0.1:9042",
                       "ns1@127.0.0.1:9042",
                       "a@(b@(c:1)",
                       "127.0.0.1:9042,bogus:1",
                       ",127.0.0.1:9042"};
  for (const char* in : bad) {
    EXPECT_FALSE(ParseBindings(in, false)) << in;
    EXPECT_FALSE(ParseBindings(in, true, Stub())) << in;
  }
  EXPECT_EQ(GetBinds(std::nullopt), "");
  EXPECT_EQ(String(std::nullopt), "");
}

TEST(Bindings, NamespaceHookDoesNothing) {
  auto undo = SetDefaultNetNamespace();
  ASSERT_TRUE(undo);
  undo();
}

}  // namespace
}  // namespace qb::sys::ps
