#include "snifferagent/apitraffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qb::snifferagent {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

std::map<std::string, std::pair<double, char>> Points(const core::telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [k, v] : s.Points) {
    EXPECT_EQ(k, v.Name);
    out[k] = {v.Value, static_cast<char>(v.Type)};
  }
  return out;
}

TEST(GetApiTraffic, CumulativeTotalsEveryTickAndGrowthOnlyWhenTheyGrew) {
  std::vector<api_client::Stats> seq = {
      {3, 300, {{"hosts", 200}, {"queries", 100}}},
      {3, 300, {{"hosts", 200}, {"queries", 100}}},
      {5, 450, {{"hosts", 200}, {"queries", 250}}},
  };
  size_t call = 0;
  StatsQueue stats(8);
  core::polytick::TickChan ticks(8);
  for (int i = 0; i < 3; i++) ticks.Send(runtime::WallTime(std::chrono::seconds(1700000000 + i)));
  ticks.Close();
  checkin::Registry reg;
  auto state = reg.Start("GetApiTraffic");
  GetApiTraffic(stats, 42, "qb-ruruz-query", ticks, *state, [&] { return seq.at(call++); });
  EXPECT_EQ(state->Get(), "OK");

  const std::string p = "agents.qb_ruruz_query.api.";
  auto first = stats.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 42u);
  EXPECT_EQ(first->Timestamp, 1700000000u);
  EXPECT_THAT(
      Points(*first),
      UnorderedElementsAre(Pair(p + "total.req_count", Pair(3, 'd')), Pair(p + "total.bytes_sent", Pair(300, 'd')),
                           Pair(p + "hosts.bytes_sent", Pair(200, 'd')), Pair(p + "queries.bytes_sent", Pair(100, 'd')),
                           Pair("agents.all.api.total.req_count", Pair(3, 'c')),
                           Pair("agents.all.api.total.bytes_sent", Pair(300, 'c'))));
  auto idle = stats.Recv();
  ASSERT_TRUE(idle);
  EXPECT_EQ(Points(*idle).count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(Points(*idle).count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(Points(*idle).size(), 4u);
  auto grew = stats.Recv();
  ASSERT_TRUE(grew);
  EXPECT_EQ(Points(*grew)["agents.all.api.total.req_count"], std::make_pair(2.0, 'c'));
  EXPECT_EQ(Points(*grew)["agents.all.api.total.bytes_sent"], std::make_pair(150.0, 'c'));
  EXPECT_EQ(Points(*grew)[p + "queries.bytes_sent"], std::make_pair(250.0, 'd'));
}

}  // namespace
}  // namespace qb::snifferagent
