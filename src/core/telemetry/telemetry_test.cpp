#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace qb::core::telemetry {
namespace {

TEST(TelemetryTest, ScrubMetricNameComponent) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"Hello World!", "hello_world_"},
      {"__a__b", "a_b"},
      {"db-1.users", "db_1_users"},
      {"a?B", "a?b"},
      {"---", ""},
      {"", ""},
      {"Caf\xc3\xa9", "caf_"},
      {"Z\x80\xff_z", "z_z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.out) << c.in;
}

TEST(TelemetryTest, DigestNumbers) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"user12_tbl3", "user?_tbl?"}, {"123", "?"}, {"a1b22c", "a?b?c"}, {"abc", "abc"}, {"", ""}, {"9?9", "???"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.out) << c.in;
}

TEST(TelemetryTest, ObservationsTakeTheSpecimenName) {
  Sample s{42, 1000, {}};
  s.Points["k"] = Specimen{"n", 2.5, 'g'};
  std::vector<Observation> obs = GetObservations(s);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Host, 42u);
  EXPECT_EQ(obs[0].Name, "n");
  EXPECT_EQ(obs[0].Value, 2.5);
  EXPECT_EQ(obs[0].Type, 'g');
  EXPECT_EQ(obs[0].Timestamp, 1000u);
  EXPECT_EQ(obs[0].Rate, 0);
  EXPECT_TRUE(GetObservations(Sample{}).empty());
}

}  // namespace
}  // namespace qb::core::telemetry
