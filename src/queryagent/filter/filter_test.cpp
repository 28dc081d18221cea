#include "queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "queryagent/filter/eligible/eligible.h"
#include "queryagent/filter/filter_testing.h"
#include "queryagent/filter/long_running/long_running.h"
#include "queryagent/filter/pattern/pattern.h"
#include "queryagent/filter/query_error/query_error.h"

namespace qb::queryagent::filter {
namespace {

using testing::At;
using testing::FakeEvent;
using testing::kT0;
using Tag = qb::proto::query::Tag;

TEST(FilterResult, Text) {
  struct Case {
    uint8_t bits;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0x00, "[PASSTHROUGH]"},
                                         {0x0E, "[SAMPLE|IMPORTANT|AUDIT]"},
                                         {0x08, "[]"},
                                         {0x28, "[UNIMPORTANT]"},
                                         {0x1C, "[IMPORTANT|AUDIT|RATELIMITED]"},
                                         {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
                                         {0x11, "[DROP|RATELIMITED]"}}) {
    EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
  }
}

// Records the input it saw and answers with a fixed change.
struct Probe final : Filter {
  explicit Probe(Result change) : add(change) {}
  Result Check(runtime::WallTime, const Event&, Result in) override {
    seen.push_back(in);
    return in | add;
  }
  Result add;
  std::vector<Result> seen;
};

TEST(FilterChain, SkipsAbsentAndDummyAndStopsAtDrop) {
  auto a = std::make_shared<Probe>(kSample);
  auto b = std::make_shared<Probe>(kDrop);
  auto c = std::make_shared<Probe>(kImportant);
  FilterChain chain = NewFilterChain({nullptr, a, Dummy(), b, c});
  ASSERT_EQ(chain.filters().size(), 3u);
  FakeEvent ev;
  EXPECT_EQ(chain.Check(At(kT0), ev), kSample | kDrop);
  EXPECT_EQ(a->seen, std::vector<Result>{Result(0)});
  EXPECT_EQ(b->seen, std::vector<Result>{kSample});
  EXPECT_TRUE(c->seen.empty());
}

TEST(EligibleFilter, DropsWhatIsNotAnExecutedStatement) {
  struct Case {
    std::string action;
    bool cursor;
    std::string text;
    std::vector<Tag> tags;
    uint8_t want;
  };
  const std::vector<Tag> explain{{"qbopts", "sampleexplain"}};
  for (const Case& c : std::vector<Case>{
           {"query", false, "SELECT 1", {}, 0x00},
           {"execute", false, "SELECT 1", {}, 0x00},
           {"prepare", false, "SELECT 1", {}, 0x01},
           {"Query", false, "SELECT 1", {}, 0x01},
           {"query", true, "SELECT 1", {}, 0x01},
           {"query", false, "SELECT 1", explain, 0x01},
           {"query", false, "SELECT 1", {{"qbopts", "SampleExplain"}}, 0x00},
           {"query", false, "", explain, 0x20},
       }) {
    FakeEvent ev;
    ev.action = c.action;
    ev.cursorOp = c.cursor;
    ev.text = c.text;
    ev.tags = c.tags;
    EXPECT_EQ(eligible::EligibleFilter().Check(At(kT0), ev, 0).bits(), c.want) << c.action << "/" << c.text;
  }
}

TEST(LongRunningFilter, SlowIsImportantPlaceholderLatencyUnimportant) {
  using namespace std::chrono_literals;
  struct Case {
    runtime::Duration d;
    uint8_t want;
  };
  for (const Case& c :
       std::vector<Case>{{1500ms, 0x06}, {1s, 0x00}, {0ns, 0x20}, {1000ns, 0x20}, {1001ns, 0x00}, {3600s, 0x06}}) {
    FakeEvent ev;
    ev.duration = c.d;
    EXPECT_EQ(long_running::LongRunningFilter(1.0).Check(At(kT0), ev, 0).bits(), c.want) << c.d.count();
  }
}

// The filter tells most durations from the threshold by an integer cut:
// each case is the first duration above it, and the one before must not be.
TEST(LongRunningFilter, TheFirstDurationAboveTheThreshold) {
  struct Case {
    double threshold;
    int64_t firstSlow;
  };
  for (const Case& c : std::vector<Case>{{1.0, 1'000'000'001},
                                         {0.1, 100'000'001},
                                         {0.3, 300'000'001},
                                         {1e-9, 2},
                                         {2.5, 2'500'000'001},
                                         {1e6, 1'000'000'000'000'001},
                                         {-1.0, -999'999'999}}) {
    FakeEvent ev;
    ev.duration = runtime::Duration(c.firstSlow);
    long_running::LongRunningFilter f(c.threshold);
    EXPECT_EQ(f.Check(At(kT0), ev, 0).bits(), 0x06) << c.threshold;
    ev.duration = runtime::Duration(c.firstSlow - 1);
    EXPECT_FALSE(f.Check(At(kT0), ev, 0).Important()) << c.threshold;
  }
  FakeEvent ev;
  ev.duration = runtime::Duration(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(long_running::LongRunningFilter(std::nan("")).Check(At(kT0), ev, 0).bits(), 0x00);
  EXPECT_EQ(long_running::LongRunningFilter(1e300).Check(At(kT0), ev, 0).bits(), 0x00);
  EXPECT_EQ(long_running::LongRunningFilter(1.0).Check(At(kT0), ev, 0).bits(), 0x06);
}

TEST(SmallFilters, ErrorDebugAndDropUnsampled) {
  FakeEvent ev;
  query_error::ErrorFilter err;
  EXPECT_EQ(err.Check(At(kT0), ev, 0), Result(0));
  ev.error = "2200";
  EXPECT_EQ(err.Check(At(kT0), ev, 0), Result(0x06));
  ev.error.clear();
  ev.warnings = 1;
  EXPECT_EQ(err.Check(At(kT0), ev, 0), Result(0x06));

  auto isDummy = [](const FilterPtr& f) { return dynamic_cast<const DummyFilter*>(f.get()) != nullptr; };
  EXPECT_TRUE(isDummy(debug_queries::New({{0, true}})));
  EXPECT_TRUE(isDummy(debug_queries::New({{5, false}})));
  FilterPtr dbg = debug_queries::New({{0, true}, {5, true}});
  ASSERT_FALSE(isDummy(dbg));
  ev.queryID = 0;
  EXPECT_EQ(dbg->Check(At(kT0), ev, 0), Result(0));
  ev.queryID = 5;
  // A rate-limited debug query gets its sample back; the mark stays.
  EXPECT_EQ(dbg->Check(At(kT0), ev, 0x14), Result(0x16));

  drop_unsampled::DropUnsampledFilter drop;
  EXPECT_EQ(drop.Check(At(kT0), ev, 0x04), Result(0x05));
  EXPECT_EQ(drop.Check(At(kT0), ev, 0x02), Result(0x02));
}

TEST(PatternFilter, WhitelistBlacklistAndErrors) {
  struct Case {
    std::string white, black, text;
    bool can;
  };
  for (const Case& c : std::vector<Case>{
           {"users", "", "SELECT * FROM users", true},
           {"users", "", "UPDATE t", false},
           {"", "secret", "SELECT * FROM secret_tbl", false},
           {"", "secret", "SELECT 1", true},
           {"users", "secret", "SELECT secret FROM users", false},
           {"", "", "anything", true},
           // Invalid UTF-8 neither fails nor crashes a match.
           {"users", "", std::string("SELECT \xff\xfe FROM users"), true},
           {"", "secret", std::string("\xc3(\xff secret"), false},
       }) {
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f.ok());
    auto* p = dynamic_cast<pattern::PatternFilter*>(f->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CanSample(c.text), c.can) << c.white << "/" << c.black << "/" << c.text;
    FakeEvent ev;
    ev.text = c.text;
    EXPECT_EQ((*f)->Check(At(kT0), ev, 0x02), Result(c.can ? 0x02 : 0x03));
  }
  auto bad_white = pattern::New("(", "");
  ASSERT_FALSE(bad_white.ok());
  EXPECT_EQ(bad_white.error().message().rfind("Invalid whitelist pattern: missing )", 0), 0u)
      << bad_white.error().message();
  auto bad_black = pattern::New("", "(");
  ASSERT_FALSE(bad_black.ok());
  EXPECT_EQ(bad_black.error().message().rfind("Invalid blacklist pattern: ", 0), 0u);
  // The whitelist is compiled first.
  auto both_bad = pattern::New("(", "[");
  ASSERT_FALSE(both_bad.ok());
  EXPECT_EQ(both_bad.error().message().rfind("Invalid whitelist pattern: ", 0), 0u);
}

}  // namespace
}  // namespace qb::queryagent::filter
