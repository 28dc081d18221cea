#include "snifferagent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "dbagent/options.h"
#include "log/log.h"
#include "options/options.h"
#include "support/log.h"

namespace qb::snifferagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

// Captured collects what the log writes at INFO level while it lives.
struct Captured : qb::test::LogLines {
  Captured() : LogLines(log::kInfo) {}
};

// A host with "eth0" (10.0.0.5, fe80-less 2001:db8::5) and "eth1" (10.0.0.6).
std::vector<xnet::IP> Devices(const std::string& pattern, bool ipv6) {
  std::vector<xnet::IP> ips;
  if (pattern == "eth" || pattern == "eth0") {
    ips.push_back(xnet::ParseIPLiteral("10.0.0.5"));
    if (ipv6) ips.push_back(xnet::ParseIPLiteral("2001:db8::5"));
  }
  if (pattern == "eth") ips.push_back(xnet::ParseIPLiteral("10.0.0.6"));
  if (pattern == "eth.*") ips.push_back(xnet::ParseIPLiteral("10.0.0.5"));
  return ips;
}

TEST(ParseIfaceBinding, ValidItemsExpandToEveryMatchingAddress) {
  Captured log;
  EXPECT_THAT(parseIfaceBindingWith(" eth : 9042 ,eth.*:9042", true, Devices),
              ElementsAre("10.0.0.5:9042", "[2001:db8::5]:9042", "10.0.0.6:9042"));
  EXPECT_THAT(parseIfaceBindingWith("eth0:9042", false, Devices), ElementsAre("10.0.0.5:9042"));
  EXPECT_THAT(parseIfaceBindingWith("nomatch:9042", true, Devices), IsEmpty());
  std::string out = log.Take();
  EXPECT_THAT(out, HasSubstr("[INFO] pid["));
  EXPECT_THAT(out, HasSubstr("parseIfaceBinding: \"eth0:9042\" -> [10.0.0.5:9042]"));
  EXPECT_THAT(out, HasSubstr("parseIfaceBinding: \"nomatch:9042\" -> []"));
  EXPECT_THAT(out, Not(HasSubstr("WARN")));
}

TEST(ParseIfaceBinding, InvalidItemsDrawOneWarningAndKeepTheRest) {
  for (const char* bad : {":9042", "eth:", "eth:0", "eth:65535", "eth:x", "eth9042", "eth:90a", " :9042", "eth: "}) {
    SCOPED_TRACE(bad);
    Captured log;
    std::string text = std::string(bad) + ",eth0:9042";
    EXPECT_THAT(parseIfaceBindingWith(text, false, Devices), ElementsAre("10.0.0.5:9042"));
    EXPECT_THAT(log.Take(), HasSubstr("[WARN] pid["));
  }
  Captured log;
  (void)parseIfaceBindingWith("eth:0,eth0:9042", false, Devices);
  EXPECT_THAT(log.Take(),
              HasSubstr("parseIfaceBinding: invalid interface/port in \"eth:0,eth0:9042\"; result=[10.0.0.5:9042]"));
}

TEST(ParseDebugQueries, DecimalFirstThenSixteenHexDigits) {
  Captured log;
  EXPECT_THAT(parseDebugQueries("12345 00000000000000ff 0 abc"), ElementsAre(Key(255u), Key(12345u)));
  EXPECT_THAT(parseDebugQueries("0000000000000012"), ElementsAre(Key(12u))) << "sixteen decimal digits read as decimal";
  EXPECT_THAT(parseDebugQueries("1,2"), IsEmpty());
  EXPECT_THAT(parseDebugQueries("zz"), IsEmpty());
  EXPECT_THAT(parseDebugQueries("  7   8 "), ElementsAre(Key(7u), Key(8u)));
  std::string out = log.Take();
  EXPECT_THAT(out, HasSubstr("debugQueries(12345 00000000000000ff 0 abc) parsing error for [0]: <nil>"));
  EXPECT_THAT(out, HasSubstr("debugQueries(12345 00000000000000ff 0 abc) parsing error for [abc]: <nil>"));
  EXPECT_THAT(out, HasSubstr("debugQueries(1,2) parsing error for [1,2]: parsing \"1,2\": invalid syntax"));
  EXPECT_THAT(out, HasSubstr("debugQueries(zz) parsing error for [zz]: parsing \"zz\": invalid syntax"));
}

TEST(StatsMultiplier, PowerOfTwoCappedAsTheSniffersCapTheBits) {
  struct Case {
    uint64_t n;
    bool scaling;
    int64_t want;
  };
  for (const Case& c : {Case{0, true, 1}, Case{3, true, 8}, Case{3, false, 1}, Case{8, true, 256}, Case{9, true, 256},
                        Case{64, true, 256}, Case{256, true, 256}}) {
    EXPECT_EQ(statsMultiplier(c.n, c.scaling), c.want) << c.n << " " << c.scaling;
  }
}

// Whole texts whenever something reads more of a text than a sample carries.
TEST(DecoderTextLimit, WholeTextsForTheQueryLogAndThePatterns) {
  struct Case {
    const char* name;
    std::string options::Options::*pattern;
    std::string queryLog;
    int64_t sampleLength, importantLength;
    int64_t want;
  };
  const Case cases[] = {
      {"samples only", nullptr, "", 4096, 16384, 16384},
      {"important shorter", nullptr, "", 4096, 100, 4096},
      {"query log", nullptr, "/tmp/q.csv", 4096, 16384, -1},
      {"whitelist", &options::Options::query_whitelist_pattern, "", 4096, 16384, -1},
      {"blacklist", &options::Options::query_blacklist_pattern, "", 4096, 16384, -1},
      {"audit", &options::Options::query_audit_pattern, "", 4096, 16384, -1},
      {"comment pattern", &options::Options::query_comment_pattern, "", 4096, 16384, 16384},
  };
  for (const Case& c : cases) {
    options::Options o;
    if (c.pattern != nullptr) o.*c.pattern = "secret_table";
    dbagent::Options m;
    m.query_log = c.queryLog;
    m.max_sample_length = c.sampleLength;
    m.max_important_sample_length = c.importantLength;
    EXPECT_EQ(DecoderTextLimit(o, m), c.want) << c.name;
  }
}

// Each size option through the registry, as every source sets it: the ends
// of its range pass, and no room, a negative size or one that would wrap is
// refused naming the option and the value.
TEST(SizeRefusal, EverySizeOptionWithinItsRange) {
  struct Case {
    const char* name;
    const char* value;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"max-conn", "1", ""},
      {"max-conn", "4294967294", ""},
      {"max-conn", "0", "illegal value for --max-conn:0"},
      {"max-conn", "-1", "illegal value for --max-conn:-1"},
      {"max-conn", "4294967295", "illegal value for --max-conn:4294967295"},
      {"max-conn", "1000000000000", "illegal value for --max-conn:1000000000000"},
      {"max-query-slots", "1", ""},
      {"max-query-slots", "4294967294", ""},
      {"max-query-slots", "0", "illegal value for --max-query-slots:0"},
      {"max-query-slots", "-1", "illegal value for --max-query-slots:-1"},
      {"max-query-slots", "4294967295", "illegal value for --max-query-slots:4294967295"},
      {"max-query-slots", "1000000000000", "illegal value for --max-query-slots:1000000000000"},
      {"digest-queue-size", "1", ""},
      {"digest-queue-size", "2147483647", ""},
      {"digest-queue-size", "0", "illegal value for --digest-queue-size:0"},
      {"digest-queue-size", "-1", "illegal value for --digest-queue-size:-1"},
      {"digest-queue-size", "2147483648", "illegal value for --digest-queue-size:2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    config::Config cfg;
    cfg.Init();
    options::Options o;
    options::Register(cfg, o);
    EXPECT_EQ(SizeRefusal(o), std::nullopt) << "the defaults";
    ASSERT_TRUE(cfg.flags->Set(c.name, c.value).ok());
    EXPECT_EQ(SizeRefusal(o).value_or(""), c.refusal);
  }
}

TEST(LogfileMaxSize, MegabytesSaturate) {
  EXPECT_EQ(LogfileMaxSize(50), 50'000'000);
  EXPECT_EQ(LogfileMaxSize(0), 0);
  EXPECT_EQ(LogfileMaxSize(10'000'000'000'000), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(LogfileMaxSize(-10'000'000'000'000), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace qb::snifferagent
