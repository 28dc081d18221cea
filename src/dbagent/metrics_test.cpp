#include "dbagent/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "proto/query/event_queue.h"
#include "proto/query/query_event_testing.h"
#include "runtime/go.h"
#include "support/log.h"

namespace qb::dbagent {
namespace {

using qb::test::LogLines;

using namespace std::chrono_literals;
using core::telemetry::Sample;
using proto::query::Tag;
using proto::query::testing::FakeEvent;

struct Point {
  double value;
  char type;
  friend bool operator==(const Point&, const Point&) = default;
};
using PointsByName = std::map<std::string, Point>;

std::ostream& operator<<(std::ostream& os, const Point& p) { return os << p.value << " " << p.type; }

// FakeApi records the events posted and answers with `reply`.
class FakeApi : public checkin::ApiClient {
 public:
  api_client::Reply CheckIn(uint64_t, std::string_view, const api_client::AgentStatus&) override { return {}; }
  api_client::Reply CreateEvent(api_client::Event& e) override {
    events.push_back(e);
    return reply;
  }
  std::vector<api_client::Event> events;
  api_client::Reply reply;
};

const char* const kBands[] = {
    "band_0000000us_0000100us", "band_0000100us_0000500us", "band_0000500us_0001000us", "band_0001000us_0005000us",
    "band_0005000us_0010000us", "band_0010000us_0020000us", "band_0020000us_0040000us", "band_0040000us_0080000us",
    "band_0080000us_0160000us", "band_0160000us_0320000us", "band_0320000us_0640000us", "band_0640000us_1000000us",
    "band_1000000us_inf",
};

// IdlePoints are what a second without counted events gives: the bands (one
// of them possibly counted) and the two cumulative counters.
PointsByName IdlePoints(double events, int band = -1) {
  PointsByName p;
  for (int i = 0; i < 13; ++i)
    p[std::string("host.totals.queries.latency.") + kBands[i] + ".count"] = {i == band ? 1.0 : 0.0, 'c'};
  p["agents.qb_ruruz_query.queries.tput"] = {events, 'd'};
  p["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  return p;
}

// kBucketSecond is a bucket-aligned second (a multiple of 90).
constexpr int64_t kBucketSecond = 1'700'000'010;

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : clock_(runtime::WallTime(std::chrono::seconds(kBucketSecond))), registry_(clock_), checkpoint_(clock_) {
    opts_.host_id = 7;
    cfg_.options = &opts_;
    cfg_.clock = &clock_;
    cfg_.registry = &registry_;
    cfg_.checkpoint = &checkpoint_;
  }

  MetricsLoop& Loop() {
    if (!loop_) {
      TagBlacklister bl;
      if (withBlacklist_) bl = [this](const std::string& name) { blacklisted_.push_back(name); };
      loop_ = std::make_unique<MetricsLoop>(bl, api_, cfg_);
    }
    return *loop_;
  }

  static FakeEvent Query(uint64_t id = 255) {
    FakeEvent e;
    e.queryID = id;
    e.database = "ks";
    e.user = "u";
    e.origin = "10.1.2.3:977";
    e.verb = "select";
    e.duration = 2'500'000ns;
    return e;
  }

  void Send(const FakeEvent& e) { Loop().OnEvent(e); }

  // Tick ticks at the clock's second + `after` and gives the Sample sent.
  std::optional<Sample> Tick(std::chrono::seconds after = 1s) {
    MetricsLoop& loop = Loop();
    clock_.Advance(after);
    loop.OnTick(clock_.Now(), stats_);
    auto r = stats_.TryRecv();
    if (!r.ok()) return std::nullopt;
    EXPECT_EQ(r.value->Host, 7u);
    EXPECT_EQ(
        r.value->Timestamp,
        static_cast<core::ts::Ts>(std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count()));
    return std::move(*r.value);
  }

  static PointsByName PointsOf(const Sample& s) {
    PointsByName p;
    for (const auto& [name, sp] : s.Points) {
      EXPECT_EQ(name, sp.Name);
      p[name] = {sp.Value, static_cast<char>(sp.Type)};
    }
    return p;
  }
  PointsByName TickPoints(std::chrono::seconds after = 1s) {
    auto s = Tick(after);
    if (!s) {
      ADD_FAILURE() << "no Sample";
      return {};
    }
    return PointsOf(*s);
  }

  static bool HasPrefix(const PointsByName& p, const std::string& prefix) {
    auto it = p.lower_bound(prefix);
    return it != p.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }

  Options opts_;
  runtime::FakeClock clock_;
  checkin::Registry registry_;
  dbstatus::Checkpoint checkpoint_;
  MetricsConfig cfg_;
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  bool withBlacklist_ = true;
  std::vector<std::string> blacklisted_;
  runtime::Chan<Sample> stats_{400};
  std::unique_ptr<MetricsLoop> loop_;
};

TEST_F(MetricsTest, OneQuery) {
  Send(Query());
  EXPECT_FALSE(checkpoint_.IsAlive());
  PointsByName want = IdlePoints(1, 3);
  for (const char* prefix : {"host.queries.q.00000000000000ff", "host.totals.queries", "host.dbs.ks", "host.users.u",
                             "host.verbs.select", "host.callers.10_1_2_3"}) {
    want[std::string(prefix) + ".tput"] = {1, 'c'};
    want[std::string(prefix) + ".time_us"] = {2500, 'c'};
    want[std::string(prefix) + ".p99_latency_us"] = {2500, 'c'};
  }
  PointsByName got = TickPoints();
  EXPECT_EQ(got.size(), 33u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(registry_.Status("SampleMetrics"), "OK");
  EXPECT_TRUE(checkpoint_.IsAlive());

  // Idle families still make every tick send, until a minute purges them.
  EXPECT_EQ(TickPoints(), IdlePoints(1));
  EXPECT_EQ(TickPoints(), IdlePoints(1));
  {
    LogLines log;
    Loop().OnMinute(clock_.Now());
    EXPECT_NE(log.Text().find("minute ticker"), std::string::npos);
  }
  LogLines log;
  clock_.Advance(20s);
  EXPECT_FALSE(Tick());
  EXPECT_EQ(registry_.Status("SampleMetrics"), "OK");
  EXPECT_FALSE(checkpoint_.IsAlive());  // 20 s since the last Sample
  EXPECT_EQ(log.Text().find("minute ticker"), std::string::npos);
}

TEST_F(MetricsTest, DryRunSendsEveryTick) {
  opts_.dry_run = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TickPoints(), IdlePoints(0));
}

TEST_F(MetricsTest, DimensionKeys) {
  struct Case {
    std::string field, value;
    bool digestMetrics;
    std::string want;  // the family's prefix; "" for no family of that kind
    std::string kind;
  } cases[] = {
      {"db", " Shop_2024 ", true, "host.dbs.shop_?", "host.dbs."},
      {"db", " Shop_2024 ", false, "host.dbs.shop_2024", "host.dbs."},
      {"db", " bob ", true, "host.dbs.bob", "host.dbs."},
      {"db", "", true, "", "host.dbs."},
      {"db", " - ", true, "", "host.dbs."},
      {"user", " bob ", true, "host.users.bob_", "host.users."},
      {"user", "!!!", true, "", "host.users."},
      {"user", "U2", true, "host.users.u2", "host.users."},
      {"verb", "SELECT", true, "host.verbs.select", "host.verbs."},
      {"origin", "[fe80::1]:977", true, "host.callers.fe80_1", "host.callers."},
      {"origin", "[::1]:977", true, "host.callers.1", "host.callers."},
      {"origin", "[::1", true, "host.callers.1", "host.callers."},
      {"origin", "db-host.local:9042", true, "host.callers.db_host_local", "host.callers."},
      {"origin", "host", true, "host.callers.host", "host.callers."},
  };
  for (const Case& c : cases) {
    loop_.reset();
    opts_.digest_metrics = c.digestMetrics;
    FakeEvent e = Query();
    (c.field == "db" ? e.database : c.field == "user" ? e.user : c.field == "verb" ? e.verb : e.origin) = c.value;
    Send(e);
    Send(e);  // the second probes the map with the raw value first
    PointsByName p = TickPoints();
    if (c.want.empty()) {
      EXPECT_FALSE(HasPrefix(p, c.kind)) << c.value;
    } else {
      EXPECT_EQ(p[c.want + ".tput"], (Point{2, 'c'})) << c.value;
    }
  }
}

// A value seen before is not scrubbed again; it must still land in the
// family that its key names after the minute purge, after the tag gate has
// discarded the tag families and after digest-metrics changes.
TEST_F(MetricsTest, RepeatedValuesFollowTheirFamilies) {
  FakeEvent e = Query();
  e.database = "ks1";
  e.origin = "[fe80::1]:977";
  e.tags = {{"App", "Web"}};
  auto joined = [](PointsByName p, double n) {
    for (const char* prefix : {"host.dbs.ks?", "host.callers.fe80_1", "host.queries.tagged.app.web"}) {
      EXPECT_EQ(p[std::string(prefix) + ".tput"], (Point{n, 'c'})) << prefix;
    }
  };
  Send(e);
  Send(e);
  joined(TickPoints(), 2);
  Loop().OnMinute(clock_.Now());  // every family went idle at that tick
  Send(e);
  joined(TickPoints(), 1);

  // Ten tagged events before the detector is primed close the gate.
  for (int i = 0; i < 10; ++i) Send(e);
  EXPECT_FALSE(HasPrefix(TickPoints(), "host.queries.tagged."));
  Send(e);
  joined(TickPoints(), 1);

  // Without digest-metrics the value is a key of its own; with it again, the
  // value as received is now a key and is joined as it stands.
  const std::pair<bool, const char*> keys[] = {{false, "host.dbs.ks1"}, {true, "host.dbs.ks1"}};
  for (const auto& [digest, want] : keys) {
    opts_.digest_metrics = digest;
    Send(e);
    PointsByName p = TickPoints();
    EXPECT_EQ(p[std::string(want) + ".tput"], (Point{1, 'c'})) << digest;
    EXPECT_FALSE(HasPrefix(p, "host.dbs.ks?.tput")) << digest;
  }
}

// Values of one length that differ in one byte are two families, at any
// length and wherever the byte is: the memo's comparison of short values
// must look at every byte.
TEST_F(MetricsTest, ValuesDifferingInOneByteAreTwoFamilies) {
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t at = 0; at < n; ++at) {
      FakeEvent base = Query();
      base.database = std::string(n, 'k');
      FakeEvent other = base;
      other.database[at] = 'z';
      Send(base);
      Send(other);
      Send(other);
      PointsByName p = TickPoints();
      EXPECT_EQ(p["host.dbs." + base.database + ".tput"], (Point{1, 'c'})) << n << " " << at;
      EXPECT_EQ(p["host.dbs." + other.database + ".tput"], (Point{2, 'c'})) << n << " " << at;
      Loop().OnMinute(clock_.Now());  // a fresh memo for the next pair
    }
  }
}

TEST_F(MetricsTest, SwitchedOffDimensions) {
  opts_.disable_db_metrics = opts_.disable_user_metrics = opts_.disable_caller_metrics = true;
  Send(Query());
  PointsByName p = TickPoints();
  EXPECT_FALSE(HasPrefix(p, "host.dbs."));
  EXPECT_FALSE(HasPrefix(p, "host.users."));
  EXPECT_FALSE(HasPrefix(p, "host.callers."));
  EXPECT_TRUE(HasPrefix(p, "host.verbs.select"));
}

TEST_F(MetricsTest, OneFamilyPerAction) {
  FakeEvent p = Query(), x = Query();
  p.action = "prepare";
  x.action = "execute";
  Send(p);
  Send(x);
  PointsByName got = TickPoints();
  EXPECT_EQ(got["host.queries.p.00000000000000ff.tput"], (Point{1, 'c'}));
  EXPECT_EQ(got["host.queries.e.00000000000000ff.tput"], (Point{1, 'c'}));
  EXPECT_FALSE(HasPrefix(got, "host.queries.q."));
  EXPECT_EQ(got["host.totals.queries.tput"], (Point{2, 'c'}));
}

TEST_F(MetricsTest, IgnoredEvents) {
  FakeEvent empty = Query(), other = Query(), black = Query();
  empty.action = "";
  other.action = "xyz";
  black.blacklisted = true;
  for (const FakeEvent& e : {empty, other, black}) Send(e);
  EXPECT_FALSE(Tick());
  Send(Query(1));
  EXPECT_EQ(TickPoints()["agents.qb_ruruz_query.queries.tput"], (Point{1, 'd'}));
}

TEST_F(MetricsTest, CountedAndTruncated) {
  FakeEvent cursor = Query(), c = Query(), t = Query();
  cursor.cursorOp = true;
  c.action = "call";
  c.cursorOp = true;
  c.duration = -5ns;
  t.truncated = true;
  for (const FakeEvent& e : {cursor, c, t, t}) Send(e);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.queries.q.00000000000000ff.tput"], (Point{2, 'c'}));  // the cursor op is not counted
  EXPECT_EQ(p["host.queries.c.00000000000000ff.tput"], (Point{1, 'c'}));  // calls always are
  EXPECT_EQ(p["host.totals.queries.digest_truncated.tput"], (Point{2, 'd'}));
  EXPECT_EQ(p["agents.qb_ruruz_query.queries.tput"], (Point{4, 'd'}));
  EXPECT_EQ(p["host.totals.queries.latency.band_0001000us_0005000us.count"], (Point{2, 'c'}));
}

TEST_F(MetricsTest, ExplainEvent) {
  FakeEvent e = Query();
  e.error = "2200";
  e.warnings = 1;
  e.tags = {{"qbopts", "sampleexplain"}, {"app", "web"}};
  Send(e);
  PointsByName p = TickPoints();
  for (const char* prefix : {"host.queries.q.00000000000000ff", "host.totals.queries", "host.dbs.ks", "host.users.u",
                             "host.verbs.select", "host.callers.10_1_2_3"}) {
    EXPECT_EQ(p[std::string(prefix) + ".tput"], (Point{1, 'c'})) << prefix;
  }
  for (const auto& [name, pt] : p) {
    EXPECT_EQ(name.find(".warnings."), std::string::npos) << name;
    EXPECT_EQ(name.find(".errors."), std::string::npos) << name;
    EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
    EXPECT_EQ(name.find("tags.avg_tput"), std::string::npos) << name;
  }
}

TEST_F(MetricsTest, TagsThatScrubToOnePair) {
  FakeEvent e = Query();
  e.tags = {{"App", "Web"}, {"app", "web!"}, {"--", "x"}, {"y", ""}};
  Send(e);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.queries.tagged.app.web_.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p["host.queries.tagged.app.web.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p["agents.qb_ruruz_query.tags.avg_tput"], (Point{0, 'g'}));

  e.tags = {{"App", "Web"}, {"app", "web"}};
  Send(e);
  p = TickPoints();
  EXPECT_EQ(p["host.queries.tagged.app.web.tput"], (Point{2, 'c'}));
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{1, 'c'}));
}

// The tag memo hashes short names and values by their words and long ones
// by their bytes: pairs of every length, and pairs that differ only inside,
// each keep their own family when the memo answers for them.
TEST_F(MetricsTest, TagsOfEveryLengthKeepTheirFamilies) {
  FakeEvent e = Query();
  std::vector<std::string> names;
  for (size_t n = 1; n <= 20; ++n) {
    std::string name(n, 'n');
    std::string value(n, 'v');
    e.tags.push_back({name, value});
    names.push_back(name + "." + value);
    if (n >= 3) {
      value[n / 2] = 'w';
      e.tags.push_back({name, value});
      names.push_back(name + "." + value);
    }
  }
  Send(e);
  Send(e);
  PointsByName p = TickPoints();
  for (const std::string& name : names) {
    EXPECT_EQ(p["host.queries.tagged." + name + ".tput"], (Point{2, 'c'})) << name;
  }
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{2, 'c'}));
}

TEST_F(MetricsTest, UncountedThenCounted) {
  FakeEvent u = Query(), c = Query();
  u.duration = -5ns;
  u.affectedRows = 3;
  c.affectedRows = 2;
  Send(u);
  PointsByName p1 = TickPoints();
  EXPECT_FALSE(HasPrefix(p1, "host.totals.queries.tput"));
  EXPECT_FALSE(HasPrefix(p1, "host.totals.queries.affected_rows"));
  EXPECT_EQ(p1["host.queries.q.00000000000000ff.affected_rows.tput"], (Point{3, 'c'}));
  Send(c);
  PointsByName p2 = TickPoints();
  EXPECT_EQ(p2["host.totals.queries.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p2["host.totals.queries.affected_rows.tput"], (Point{5, 'c'}));
}

TEST_F(MetricsTest, SlowQueriesAreReported) {
  FakeEvent slow = Query(), fast = Query(2);
  slow.duration = 2s;
  fast.duration = 1000ns;
  Send(slow);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.totals.queries.latency.band_1000000us_inf.count"], (Point{1, 'c'}));
  EXPECT_EQ(p["host.queries.q.00000000000000ff.time_us"], (Point{2000000, 'c'}));
  EXPECT_EQ(p["host.queries.q.00000000000000ff.p99_latency_us"], (Point{2000000, 'c'}));
  Send(fast);
  p = TickPoints();
  EXPECT_EQ(p["host.queries.q.0000000000000002.tput"], (Point{1, 'c'}));
  PointsByName bands = IdlePoints(2);
  for (const auto& [name, pt] : bands) {
    if (name.find(".band_") != std::string::npos) {
      EXPECT_EQ(p[name], pt) << name;
    }
  }
}

// Sub-sampled capture thins IPv4 connections only: an IPv4 event stands for
// the multiplier's worth of events, an IPv6 one for itself. Latencies and
// the loop's own counters are of the events as captured.
TEST_F(MetricsTest, OnlyIPv4EventsCarryTheSubsamplingScale) {
  cfg_.points.statsMultiplier = 4;
  FakeEvent v4 = Query(), v6 = Query();
  v6.origin = "[fd00::7]:977";
  v6.ipv6 = true;
  for (FakeEvent* e : {&v4, &v6}) {
    e->error = "2200";
    e->warnings = 1;
    e->affectedRows = 2;
    e->slow = true;
    Send(*e);
  }
  PointsByName p = TickPoints();
  const std::string t = "host.totals.queries";
  const PointsByName want = {
      {t + ".tput", {5, 'c'}},
      {t + ".time_us", {12500, 'c'}},
      {t + ".p99_latency_us", {2500, 'c'}},
      {t + ".warnings.tput", {5, 'c'}},
      {t + ".affected_rows.tput", {10, 'c'}},
      {t + ".slow.tput", {5, 'c'}},
      {t + ".errors.tput", {5, 'c'}},
      {t + ".errors.ruruz.tput", {5, 'c'}},
      {t + ".errors.2200.tput", {5, 'c'}},
      {t + ".errors.ruruz.2200.tput", {5, 'c'}},
  };
  for (const auto& [name, pt] : want) EXPECT_EQ(p[name], pt) << name;
  EXPECT_EQ(p["host.callers.10_1_2_3.tput"], (Point{4, 'c'}));
  EXPECT_EQ(p["host.callers.fd00_7.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p["host.totals.queries.latency.band_0001000us_0005000us.count"], (Point{2, 'c'}));
  EXPECT_EQ(p["agents.qb_ruruz_query.queries.tput"], (Point{2, 'd'}));
}

// TaggedSecond sends n counted events, each with one new pair, at the current
// tag clock, named by `name(i)`.
class TagGateTest : public MetricsTest {
 protected:
  void TaggedSecond(
      int n, const std::function<std::string(int)>& name = [](int) { return "id"; }) {
    for (int i = 0; i < n; ++i) {
      FakeEvent e = Query();
      e.tags = {{name(i), std::to_string(serial_++)}};
      Send(e);
    }
  }
  // Alarm drives the detector to its alarm: four buckets of 150 new pairs a
  // second, then the fifth bucket's second, and gives that tick's points.
  PointsByName Alarm(int n, const std::function<std::string(int)>& name) {
    for (int b = 0; b < 4; ++b) {
      TaggedSecond(150);
      PointsByName p = TickPoints(1s);
      EXPECT_FALSE(HasPrefix(p, "host.queries.tagged.")) << b;
      Tick(89s);  // the tag clock moves to the next bucket
    }
    TaggedSecond(n, name);
    return TickPoints(1s);
  }
  int serial_ = 0;
};

TEST_F(TagGateTest, BeforePrimingTheCountDecides) {
  TaggedSecond(9);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{9, 'c'}));
  EXPECT_EQ(p["host.queries.tagged.id.0.tput"], (Point{1, 'c'}));
  EXPECT_EQ(p.count("agents.qb_ruruz_query.tags.avg_tput"), 1u);

  TaggedSecond(10);
  p = TickPoints();
  EXPECT_FALSE(HasPrefix(p, "host.queries.tagged."));
  EXPECT_FALSE(HasPrefix(p, "host.totals.queries.tagged"));
  EXPECT_EQ(p.count("agents.qb_ruruz_query.tags.avg_tput"), 1u);
  // The discarded families are gone, not carried into the next second.
  TaggedSecond(1);
  p = TickPoints();
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{1, 'c'}));
  EXPECT_FALSE(HasPrefix(p, "host.queries.tagged.id.9."));
}

// The gate limits the tag families the captured events can make: scaled
// up, nine events still count as nine.
TEST_F(TagGateTest, BeforePrimingCapturedEventsCount) {
  cfg_.points.statsMultiplier = 4;
  TaggedSecond(9);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{36, 'c'}));
  EXPECT_EQ(p["host.queries.tagged.id.0.tput"], (Point{4, 'c'}));
}

TEST_F(TagGateTest, PrimedWritesWhateverTheCount) {
  Tick(180s);
  TaggedSecond(50);
  PointsByName p = TickPoints();
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], (Point{50, 'c'}));
}

TEST_F(TagGateTest, LowerRateLimit) {
  opts_.max_avg_digest_rate = 2.5;
  TaggedSecond(1);
  EXPECT_EQ(TickPoints()["host.totals.queries.tagged.tput"], (Point{1, 'c'}));
  TaggedSecond(2);
  EXPECT_FALSE(HasPrefix(TickPoints(), "host.totals.queries.tagged"));
}

TEST_F(TagGateTest, AlarmBlocksTheModeName) {
  LogLines log;
  PointsByName p = Alarm(150, [](int i) { return i < 140 ? "id" : "x"; });
  EXPECT_FALSE(HasPrefix(p, "host.queries.tagged."));
  EXPECT_EQ(p["agents.qb_ruruz_query.tags.avg_tput"], (Point{150, 'g'}));
  EXPECT_NE(log.Text().find("tag \"id\" triggered the Tag Rate detector [140 in 150; 2 tag names], blocking"),
            std::string::npos);
  EXPECT_EQ(blacklisted_, std::vector<std::string>{"id"});
  ASSERT_EQ(api_->events.size(), 1u);
  const api_client::Event& ev = api_->events[0];
  EXPECT_EQ(ev.Level, "info");
  EXPECT_EQ(ev.Message, "High distinct tag rate detected for \"id\". Tag metrics disabled for that particular tag.");
  EXPECT_EQ(ev.Type, "High Distinct Tag Rate");
  EXPECT_EQ(ev.Metric, "agents.qb_ruruz_query.tags.avg_tput");
  EXPECT_EQ(ev.Host, 7u);
  EXPECT_EQ(ev.UUID.size(), 32u);
  EXPECT_EQ(ev.Start, static_cast<core::ts::Ts>(kBucketSecond + 4 * 90 + 1));
  EXPECT_FALSE(opts_.disable_tagging);
  // A renewed detector is young again: a small second is written.
  TaggedSecond(3, [](int) { return "x"; });
  EXPECT_EQ(TickPoints()["host.totals.queries.tagged.tput"], (Point{3, 'c'}));
}

TEST_F(TagGateTest, AlarmOverManyNamesDisablesTagging) {
  LogLines log;
  PointsByName p = Alarm(150, [](int i) { return "n" + std::to_string(i); });
  EXPECT_NE(log.Text().find("too many tag names [150 names for 150 tags, 1 on mode], disabling tag metrics"),
            std::string::npos);
  EXPECT_TRUE(opts_.disable_tagging);
  EXPECT_TRUE(blacklisted_.empty());
  ASSERT_EQ(api_->events.size(), 1u);
  EXPECT_EQ(api_->events[0].Level, "warn");
  EXPECT_EQ(api_->events[0].Message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Quillbarrow for support.");
  TaggedSecond(3);
  p = TickPoints();
  EXPECT_FALSE(HasPrefix(p, "host.queries.tagged."));
  EXPECT_FALSE(HasPrefix(p, "host.totals.queries.tagged"));
  EXPECT_EQ(p.count("agents.qb_ruruz_query.tags.avg_tput"), 0u);
}

TEST_F(TagGateTest, Misfire) {
  LogLines log;
  PointsByName p = Alarm(80, [](int) { return "id"; });
  EXPECT_NE(log.Text().find("tagrate detector misfire: 80 < 100 tags"), std::string::npos);
  EXPECT_TRUE(api_->events.empty());
  EXPECT_TRUE(blacklisted_.empty());
  EXPECT_FALSE(HasPrefix(p, "host.queries.tagged."));
  TaggedSecond(3);
  EXPECT_EQ(TickPoints()["host.totals.queries.tagged.tput"], (Point{3, 'c'}));  // renewed
}

TEST_F(TagGateTest, NoCallbackDisablesTagging) {
  withBlacklist_ = false;
  LogLines log;
  Alarm(150, [](int) { return "id"; });
  EXPECT_NE(log.Text().find("cannot blacklist individual tags [\"id\"]; disabling tag metrics"), std::string::npos);
  EXPECT_TRUE(opts_.disable_tagging);
  ASSERT_EQ(api_->events.size(), 1u);
  EXPECT_EQ(api_->events[0].Level, "warn");
}

TEST_F(TagGateTest, FailedPostOnlyWarns) {
  api_->reply.Err = runtime::Error("boom");
  LogLines log;
  Alarm(150, [](int) { return "id"; });
  EXPECT_NE(log.Text().find("Failed to send high distinct tag rate event [High distinct tag rate detected for "
                            "\"id\". Tag metrics disabled for that particular tag.]: boom"),
            std::string::npos);
  EXPECT_EQ(api_->events.size(), 1u);
}

TEST_F(TagGateTest, NoClientStillBlocks) {
  api_ = nullptr;
  Alarm(150, [](int) { return "id"; });
  EXPECT_EQ(blacklisted_, std::vector<std::string>{"id"});
}

TEST_F(TagGateTest, OnlyExplainTagsLeaveTheGateIdle) {
  FakeEvent e = Query();
  e.tags = {{"qbopts", "sampleexplain"}};
  Send(e);
  EXPECT_EQ(TickPoints().count("agents.qb_ruruz_query.tags.avg_tput"), 0u);
}

// What was gathered since the last tick goes out on close as the next
// tick's Sample; with no family there is nothing to write.
TEST_F(MetricsTest, CloseWritesTheSecondSinceTheLastTickAsTheNextTick) {
  Loop().OnClose(stats_);
  EXPECT_FALSE(stats_.TryRecv().ok());
  Send(Query());
  ASSERT_TRUE(Tick());
  Send(Query());
  Send(Query());
  clock_.Advance(1300ms);
  Loop().OnClose(stats_);
  auto r = stats_.TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->Host, 7u);
  EXPECT_EQ(r.value->Timestamp, static_cast<core::ts::Ts>(kBucketSecond + 3));
  PointsByName p = PointsOf(*r.value);
  EXPECT_EQ(p["host.totals.queries.tput"], (Point{2, 'c'}));
  EXPECT_EQ(p["host.queries.q.00000000000000ff.tput"], (Point{2, 'c'}));
  EXPECT_EQ(p["host.callers.10_1_2_3.tput"], (Point{2, 'c'}));
  EXPECT_EQ(p["host.totals.queries.latency.band_0001000us_0005000us.count"], (Point{2, 'c'}));
  EXPECT_EQ(p["agents.qb_ruruz_query.queries.tput"], (Point{3, 'd'}));
  EXPECT_TRUE(checkpoint_.IsAlive());
}

// The loop itself, on its queues.
class SampleMetricsTest : public MetricsTest {
 protected:
  void Start() {
    done_ = std::thread([this] {
      try {
        SampleMetrics(events_, stats_, tick_, minute_, {}, nullptr, cfg_);
      } catch (const runtime::Fault&) {
        fault_ = std::current_exception();
      }
    });
  }
  void Join() { done_.join(); }
  proto::query::EventQueue events_{1024};
  core::polytick::TickChan tick_{1}, minute_{1};
  std::thread done_;
  std::exception_ptr fault_;
};

TEST_F(SampleMetricsTest, EndsWhenTheEventQueueClosesWithALastSample) {
  clock_.Advance(400ms);
  Start();
  events_.Send(std::make_shared<FakeEvent>(Query()));
  events_.Close();
  Join();
  EXPECT_FALSE(fault_);
  auto r = stats_.TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->Timestamp, static_cast<core::ts::Ts>(kBucketSecond + 1));
  EXPECT_EQ(PointsOf(*r.value)["host.totals.queries.tput"], (Point{1, 'c'}));
  EXPECT_FALSE(stats_.TryRecv().ok());
}

// A fault ends the run with what it gathered: the supervisor's next run
// starts afresh, and a last Sample of a broken run could count twice.
TEST_F(SampleMetricsTest, AFaultEndsTheRunWithoutALastSample) {
  Start();
  events_.Send(std::make_shared<FakeEvent>(Query()));
  FakeEvent bad = Query();
  bad.faulty = true;
  events_.Send(std::make_shared<FakeEvent>(bad));
  Join();
  EXPECT_TRUE(fault_);
  events_.Close();
  EXPECT_FALSE(stats_.TryRecv().ok());
}

TEST_F(SampleMetricsTest, DryRunOutlivesTheEventQueue) {
  opts_.dry_run = true;
  Start();
  events_.Close();
  for (int i = 0; i < 3; ++i) {
    tick_.Send(clock_.Now());
    auto s = stats_.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(PointsOf(*s), IdlePoints(0));
  }
  minute_.Close();
  tick_.Close();
  Join();
}

TEST_F(SampleMetricsTest, EventsThenTick) {
  Start();
  events_.Send(std::make_shared<FakeEvent>(Query()));
  // The loop handles an event on the task that took it, so once the queue is
  // empty the event is counted before any later tick.
  for (int i = 0; i < 1'000'000 && events_.Len() > 0; ++i) std::this_thread::yield();
  ASSERT_EQ(events_.Len(), 0u);
  tick_.Send(clock_.Now());
  auto s = stats_.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s)["host.totals.queries.tput"], (Point{1, 'c'}));
  tick_.Close();
  Join();
}

}  // namespace
}  // namespace qb::dbagent
