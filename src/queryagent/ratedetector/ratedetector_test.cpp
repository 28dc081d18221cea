#include "queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace qb::queryagent::ratedetector {
namespace {

using namespace std::chrono_literals;
using runtime::WallTime;

// A bucket-aligned start, so bucket k covers seconds [k0 + 90k, k0 + 90k + 90).
const WallTime kStart{std::chrono::seconds(1'700'000'010)};  // divisible by 90

TEST(RateDetector, PrimedByAge) {
  struct Case {
    std::chrono::seconds age;
    bool overThreshold;  // a run of buckets over the threshold
    bool primed;
  } cases[] = {
      {0s, false, false},  {179s, false, false}, {180s, false, true}, {200s, true, false},
      {359s, true, false}, {360s, true, true},   {3600s, true, true},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock(kStart);
    Detector d = New(10, clock);
    if (c.overThreshold) {
      for (int b = 0; b < 3; ++b) d.Inc(50, kStart + std::chrono::seconds(90 * b));
      ASSERT_EQ(d.String(), "50.00\t0.00\t1\tfalse");
    }
    clock.Advance(c.age);
    EXPECT_EQ(d.Primed(), c.primed) << c.age.count() << " " << c.overThreshold;
  }
}

TEST(RateDetector, HighRateAfterFourBucketsOverTheThreshold) {
  runtime::FakeClock clock(kStart);
  Detector d = New(10, clock);
  for (int b = 0; b < 5; ++b) {
    for (int s = 0; s < 90; ++s) {
      d.Inc(20, kStart + std::chrono::seconds(90 * b + s));
      if (b == 4) {
        EXPECT_TRUE(d.HighRate());
        EXPECT_EQ(d.Rate(), 20);
      } else {
        EXPECT_FALSE(d.HighRate()) << b << " " << s;
        if (b >= 1) {
          EXPECT_EQ(d.Rate(), 9);
          EXPECT_EQ(d.RealRate(), 20);
        }
      }
    }
  }
  EXPECT_EQ(d.String(), "20.00\t0.00\t3\ttrue");
}

TEST(RateDetector, AverageRunsOverActiveSeconds) {
  runtime::FakeClock clock(kStart);
  Detector d = New(10, clock);
  for (int i = 0; i < 10; ++i) d.Inc(1, kStart + 30s);
  d.Inc(4, kStart + 95s);
  EXPECT_EQ(d.RealRate(), 10);
  // A silent stretch closes the last active bucket once.
  d.Inc(4, kStart + 96s);
  d.Inc(0, kStart + 900s);
  EXPECT_EQ(d.RealRate(), 4);
  EXPECT_EQ(d.String(), "4.00\t-6.00\t1\tfalse");
}

TEST(RateDetector, FallingRateIsNotHigh) {
  runtime::FakeClock clock(kStart);
  Detector d = New(10, clock);
  const double per[] = {40, 40, 40, 40, 30};
  for (int b = 0; b < 5; ++b) d.Inc(per[b], kStart + std::chrono::seconds(90 * b));
  d.Inc(0, kStart + std::chrono::seconds(90 * 5));
  EXPECT_EQ(d.String(), "30.00\t-10.00\t4\tfalse");
  EXPECT_EQ(d.Rate(), 9);
}

}  // namespace
}  // namespace qb::queryagent::ratedetector
