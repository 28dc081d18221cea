#include "dbagent/histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qb::dbagent {
namespace {

using namespace std::chrono_literals;

const char* const kNames[] = {
    "host.totals.queries.latency.band_0000000us_0000100us.count",
    "host.totals.queries.latency.band_0000100us_0000500us.count",
    "host.totals.queries.latency.band_0000500us_0001000us.count",
    "host.totals.queries.latency.band_0001000us_0005000us.count",
    "host.totals.queries.latency.band_0005000us_0010000us.count",
    "host.totals.queries.latency.band_0010000us_0020000us.count",
    "host.totals.queries.latency.band_0020000us_0040000us.count",
    "host.totals.queries.latency.band_0040000us_0080000us.count",
    "host.totals.queries.latency.band_0080000us_0160000us.count",
    "host.totals.queries.latency.band_0160000us_0320000us.count",
    "host.totals.queries.latency.band_0320000us_0640000us.count",
    "host.totals.queries.latency.band_0640000us_1000000us.count",
    "host.totals.queries.latency.band_1000000us_inf.count",
};

// CountsOf writes the histogram and gives the 13 counts in band order.
std::vector<double> CountsOf(const histogram& h) {
  core::telemetry::Sample s;
  h.AddSpecimen(s);
  EXPECT_EQ(s.Points.size(), 13u);
  std::vector<double> out;
  for (const char* name : kNames) {
    auto it = s.Points.find(name);
    if (it == s.Points.end()) {
      ADD_FAILURE() << "missing " << name;
      out.push_back(-1);
      continue;
    }
    EXPECT_EQ(it->second.Type, 'c');
    EXPECT_EQ(it->second.Name, name);
    out.push_back(it->second.Value);
  }
  return out;
}

TEST(Histogram, NamesAndEmptySecond) {
  histogram h = NewLatencyHistogram();
  EXPECT_EQ(CountsOf(h), std::vector<double>(13, 0));
}

TEST(Histogram, Bands) {
  struct Case {
    runtime::Duration d;
    size_t band;  // 1..13, 0 for none
  } cases[] = {
      {100us, 1},        {100us + 1ns, 2}, {1us, 0},       {1us + 1ns, 1}, {500us, 2}, {1ms, 3}, {2500us, 4},
      {640ms + 1ns, 12}, {1s, 12},         {1s + 1ns, 13}, {2s, 13},       {1h, 13},   {0ns, 0}, {-5ns, 0},
  };
  for (const Case& c : cases) {
    histogram h = NewLatencyHistogram();
    h.Inc(Seconds(c.d));
    std::vector<double> want(13, 0);
    if (c.band) want[c.band - 1] = 1;
    EXPECT_EQ(CountsOf(h), want) << c.d.count();
  }
  histogram h = NewLatencyHistogram();
  h.Inc(std::nan(""));
  EXPECT_EQ(CountsOf(h), std::vector<double>(13, 0));
}

TEST(Histogram, CountsAreUnscaledAndReset) {
  histogram h = NewLatencyHistogram();
  for (int i = 0; i < 3; ++i) h.Inc(Seconds(2ms));
  std::vector<double> want(13, 0);
  want[3] = 3;
  EXPECT_EQ(CountsOf(h), want);
  h.Reset();
  EXPECT_EQ(CountsOf(h), std::vector<double>(13, 0));
}

TEST(Histogram, WidthGrowsToTheLongestLabel) {
  histogram h = newHistogram(2, "0us", "inf", {BandOf(5us), BandOf(1234us)});
  core::telemetry::Sample s;
  h.AddSpecimen(s);
  std::vector<std::string> names;
  for (const auto& [name, sp] : s.Points) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "host.totals.queries.latency.band_0000us_0005us.count",
                       "host.totals.queries.latency.band_0005us_1234us.count",
                       "host.totals.queries.latency.band_1234us_inf.count",
                   }));
}

}  // namespace
}  // namespace qb::dbagent
