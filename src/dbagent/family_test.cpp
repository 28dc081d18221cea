#include "dbagent/family.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "proto/query/query_event_testing.h"

namespace qb::dbagent {
namespace {

using proto::query::testing::FakeEvent;
using std::chrono::nanoseconds;
using Points = std::map<std::string, double>;

// PointsOf runs addSpecimens under prefix "P" and checks every point is a
// count named by its key.
Points PointsOf(familyStats& f, bool withProtocol, std::string proto = "ruruz") {
  core::telemetry::Sample s;
  addSpecimens("P", withProtocol, f, s, PointSettings{1, std::move(proto)});
  Points out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Name, name);
    EXPECT_EQ(sp.Type, 'c') << name;
    out[name] = sp.Value;
  }
  return out;
}

FakeEvent Event(int64_t ns) {
  FakeEvent e;
  e.duration = nanoseconds(ns);
  return e;
}

constexpr EventSwitches kCounted{.counted = true};

// Add counts one event, standing for `weight` events, as the metrics loop
// does: its figures read once, then added to the family.
void Add(familyStats& f, const proto::query::QueryEvent& e, const EventSwitches& sw, uint64_t weight = 1) {
  EventFigures figures;
  figures.Read(e, sw, weight);
  f.Add(figures, sw);
}

TEST(Family, EmptyWritesNothing) {
  familyStats f = newFamily();
  EXPECT_TRUE(PointsOf(f, true).empty());
}

TEST(Family, UncountedEventsKeepRowsOnly) {
  familyStats f = newFamily();
  FakeEvent e = Event(-5);
  e.affectedRows = 5;
  Add(f, e, {});
  EXPECT_EQ(PointsOf(f, true), (Points{{"P.affected_rows.tput", 5}}));
}

TEST(Family, Scaling) {
  // Whole microseconds of the wrapped product, divided toward zero.
  constexpr int64_t kWrappedMicros = static_cast<int64_t>(UINT64_C(10'000'000'000'000) << 20) / 1000;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> events;  // duration in ns, weight
    Points want;
  } cases[] = {
      {"all scaled",
       {{1'000'000, 4}, {1'000'000, 4}, {500'000, 4}},
       {{"P.tput", 12}, {"P.time_us", 10000}, {"P.p99_latency_us", 1000}}},
      {"unscaled", {{1999, 1}}, {{"P.tput", 1}, {"P.time_us", 1}, {"P.p99_latency_us", 1.999}}},
      // Sums of both kinds of event are rounded once, as a whole.
      {"mixed", {{1999, 4}, {1999, 1}}, {{"P.tput", 5}, {"P.time_us", 9}, {"P.p99_latency_us", 1.999}}},
      // A duration above an hour's worth of nanoseconds times the weight
      // wraps as the 64-bit product does instead of being undefined.
      {"wrapping",
       {{INT64_C(10'000'000'000'000), 1 << 20}},
       {{"P.tput", 1 << 20}, {"P.time_us", static_cast<double>(kWrappedMicros)}, {"P.p99_latency_us", 10'000'000'000}}},
  };
  for (const Case& c : cases) {
    familyStats f = newFamily();
    for (const auto& [ns, weight] : c.events) Add(f, Event(ns), kCounted, weight);
    EXPECT_EQ(f.Count, c.events.size()) << c.name;
    EXPECT_EQ(PointsOf(f, true), c.want) << c.name;
  }
}

TEST(Family, ErrorPoints) {
  struct Case {
    std::vector<std::string> errors;
    bool withProtocol;
    std::string proto;
    Points want;
  } cases[] = {
      {{"100A", "100A"},
       true,
       "ruruz",
       {{"P.errors.100a.tput", 2}, {"P.errors.ruruz.100a.tput", 2}, {"P.errors.tput", 2}, {"P.errors.ruruz.tput", 2}}},
      {{"2200"},
       true,
       "ruruz",
       {{"P.errors.2200.tput", 1}, {"P.errors.ruruz.2200.tput", 1}, {"P.errors.tput", 1}, {"P.errors.ruruz.tput", 1}}},
      {{"2200"}, false, "ruruz", {{"P.errors.2200.tput", 1}, {"P.errors.tput", 1}}},
      {{"2200"}, true, "", {{"P.errors.2200.tput", 1}, {"P.errors.tput", 1}}},
      {{"--"}, true, "ruruz", {}},
      {{"2200", "1000", "2200"},
       false,
       "ruruz",
       {{"P.errors.2200.tput", 2}, {"P.errors.1000.tput", 1}, {"P.errors.tput", 3}}},
  };
  for (const Case& c : cases) {
    familyStats f = newFamily();
    for (const std::string& err : c.errors) {
      FakeEvent e = Event(-1);
      e.error = err;
      Add(f, e, {});
    }
    EXPECT_EQ(PointsOf(f, c.withProtocol, c.proto), c.want) << c.errors[0];
  }
}

TEST(Family, ErrorCountsWrapIn32Bits) {
  familyStats f = newFamily();
  FakeEvent e = Event(-1);
  e.error = "2200";
  Add(f, e, {}, (UINT64_C(1) << 31) + 3);
  Add(f, e, {}, (UINT64_C(1) << 31) + 3);
  Points p = PointsOf(f, false);
  EXPECT_EQ(p["P.errors.2200.tput"], 6);  // (2 * (2^31 + 3)) mod 2^32
  EXPECT_EQ(p["P.errors.tput"], 2 * ((1LL << 31) + 3));
}

TEST(Family, ExplainAddsNoWarningsFlagsOrErrors) {
  familyStats f = newFamily();
  FakeEvent e = Event(2'000'000);
  e.error = "2200";
  e.warnings = 1;
  e.slow = true;
  e.noIndex = true;
  e.badIndex = true;
  e.affectedRows = 3;
  Add(f, e, {.counted = true, .explain = true});
  EXPECT_EQ(PointsOf(f, true),
            (Points{{"P.tput", 1}, {"P.time_us", 2000}, {"P.p99_latency_us", 2000}, {"P.affected_rows.tput", 3}}));

  Add(f, e, kCounted, 2);
  Points p = PointsOf(f, false);
  EXPECT_EQ(p["P.warnings.tput"], 2);
  EXPECT_EQ(p["P.slow.tput"], 2);
  EXPECT_EQ(p["P.no_index.tput"], 2);
  EXPECT_EQ(p["P.no_good_index.tput"], 2);
  EXPECT_EQ(p["P.errors.2200.tput"], 2);
}

// One event added to several families at once counts in each, and a
// warning, a flag or an error that comes alone is counted as surely as
// when it comes with the others.
TEST(Family, EachFamilyCountsAnyRareFigureAlone) {
  const struct {
    const char* name;
    void (*set)(FakeEvent&);
    Points want;  // besides the counted event's own points
  } cases[] = {
      {"none", [](FakeEvent&) {}, {}},
      {"warnings", [](FakeEvent& e) { e.warnings = 4; }, {{"P.warnings.tput", 8}}},
      {"slow", [](FakeEvent& e) { e.slow = true; }, {{"P.slow.tput", 2}}},
      {"bad index", [](FakeEvent& e) { e.badIndex = true; }, {{"P.no_good_index.tput", 2}}},
      {"no index", [](FakeEvent& e) { e.noIndex = true; }, {{"P.no_index.tput", 2}}},
      {"error", [](FakeEvent& e) { e.error = "2200"; }, {{"P.errors.tput", 2}, {"P.errors.2200.tput", 2}}},
  };
  for (const auto& c : cases) {
    FakeEvent e = Event(3000);
    c.set(e);
    EventFigures figures;
    figures.Read(e, kCounted, 2);
    familyStats a = newFamily();
    familyStats b = newFamily();
    familyStats* const families[] = {&a, &b};
    addToEach(families, figures, kCounted);
    Points want = {{"P.tput", 2}, {"P.time_us", 6}, {"P.p99_latency_us", 3}};
    want.insert(c.want.begin(), c.want.end());
    EXPECT_EQ(PointsOf(a, false), want) << c.name;
    EXPECT_EQ(PointsOf(b, false), want) << c.name;
  }
}

TEST(Family, LockTimeAndRequestLength) {
  familyStats f = newFamily();
  FakeEvent e = Event(5000);
  e.lockTime = nanoseconds(2500);
  e.text = "select 1";
  Add(f, e, {.counted = true, .countRequestLength = true});
  Points p = PointsOf(f, false);
  EXPECT_EQ(p["P.lock_time_us"], 2);
  EXPECT_EQ(p["P.sql_bytes"], 8);

  // A long statement counts whole, though its event keeps only its start.
  familyStats g = newFamily();
  e.text = "select";
  e.wholeLength = 1000;
  Add(g, e, {.counted = true, .countRequestLength = true});
  EXPECT_EQ(PointsOf(g, false)["P.sql_bytes"], 1000);
}

TEST(Family, ResetAfterWriting) {
  familyStats f = newFamily();
  FakeEvent e = Event(3000);
  e.error = "2200";
  e.warnings = 2;
  Add(f, e, kCounted);
  EXPECT_FALSE(PointsOf(f, true).empty());
  EXPECT_TRUE(PointsOf(f, true).empty());
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_EQ(f.Quantiles.Query(0.99), 0);
}

// A family written second after second: the seconds that used its error
// list and quantile stream keep their room for the next, an idle second
// gives it back, and the points stay those that the family wrote when its
// stream's buffer was reserved in full (the percentiles recorded from it).
TEST(Family, RoomFollowsTheEventsPointsStay) {
  const struct {
    int events;
    int errors;  // the first events of the second carry one
    double p99ns;
  } seconds[] = {{1, 1, 150000}, {600, 0, 1117419}, {0, 0, 0}, {3, 2, 1917238}};
  familyStats f = newFamily();
  uint64_t i = 0;
  for (size_t at = 0; at < std::size(seconds); ++at) {
    const auto& sec = seconds[at];
    for (int k = 0; k < sec.events; ++k, ++i) {
      FakeEvent e = Event(static_cast<int64_t>(150000 + i * 7919 % 3000000));
      if (k < sec.errors) e.error = "2200";
      Add(f, e, kCounted);
    }
    const Points got = PointsOf(f, false);
    auto point = [&](const std::string& name) {
      const auto it = got.find(name);
      return it == got.end() ? 0.0 : it->second;
    };
    EXPECT_EQ(point("P.tput"), sec.events) << at;
    EXPECT_EQ(point("P.p99_latency_us"), sec.p99ns / 1000) << at;
    EXPECT_EQ(point("P.errors.2200.tput"), sec.errors) << at;
    EXPECT_EQ(f.Quantiles.Footprint() > 0, sec.events > 0) << at;
    EXPECT_EQ(f.Errors.capacity() > 0, sec.errors > 0) << at;
  }
}

}  // namespace
}  // namespace qb::dbagent
