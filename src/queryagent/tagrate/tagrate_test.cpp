#include "queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <limits>
#include <random>

namespace qb::queryagent::tagrate {
namespace {

TEST(Crc64, CheckValueAndOracle) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAu);
  EXPECT_EQ(Crc64(""), 0u);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 300, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(Crc64(s), lzma_crc64(p, s.size(), 0));
    const size_t cut = s.empty() ? 0 : rng() % s.size();
    EXPECT_EQ(Crc64(std::string_view(s).substr(cut), Crc64(std::string_view(s).substr(0, cut))),
              lzma_crc64(p, s.size(), 0));
  }
}

TEST(TagRate, SketchSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int size;
    double threshold;
    int want;
  } cases[] = {
      {7500, 10, 7500}, {100, 10, 1200}, {100, 2.5, 300}, {0, -3, 0}, {5, nan, 5}, {5, 1e300, INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(SketchKeys(c.size, 60, c.threshold), c.want) << c.threshold;
}

TEST(TagRate, NewWithinTheWindow) {
  runtime::FakeClock clock;
  Detector d(7500, 60, 10, clock);
  const core::ts::Ts t = 1'700'000'010;
  EXPECT_TRUE(d.AddTag("id", "1", t));
  EXPECT_FALSE(d.AddTag("id", "1", t));
  EXPECT_FALSE(d.AddTag("id", "1", t + 59));
  EXPECT_TRUE(d.AddTag("id", "2", t + 59));
  EXPECT_TRUE(d.AddTag("i", "d=1", t + 59));  // another pair: the "=" is part of the key
  EXPECT_EQ(d.RealRate(), 0);
  EXPECT_TRUE(d.AddTag("id", "1", t + 59 + 60));
  // Only new pairs reach the rate detector: the first bucket had 1 at t and
  // 2 at t + 59, over its two active seconds.
  EXPECT_EQ(d.RealRate(), 1.5);
  EXPECT_FALSE(d.AddTag("id", "1", t + 59 + 60 + 30));
}

}  // namespace
}  // namespace qb::queryagent::tagrate
