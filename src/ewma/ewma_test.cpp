#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qb::ewma {
namespace {

TEST(EwmaTest, SimpleStartsAtTheFirstSample) {
  SimpleEWMA a;
  a.Add(4);
  EXPECT_EQ(a.Value(), 4);
  a.Add(35);
  EXPECT_DOUBLE_EQ(a.Value(), 6.0);
  a.Set(0);
  a.Add(7);  // a value of 0 takes the next sample as is
  EXPECT_EQ(a.Value(), 7);
}

TEST(EwmaTest, VariableWarmsUpOnTheMeanOfTenSamples) {
  VariableEWMA a(1.0 / 3);
  for (int x = 1; x <= 10; ++x) {
    a.Add(x);
    EXPECT_EQ(a.Value(), 0) << x;
  }
  a.Add(20);  // mean 5.5, then 5.5 * 2/3 + 20/3
  EXPECT_DOUBLE_EQ(a.Value(), 31.0 / 3);
  a.Add(1);
  EXPECT_DOUBLE_EQ(a.Value(), (31.0 / 3) * 2 / 3 + 1.0 / 3);
  VariableEWMA b(0.5);
  b.Set(3);
  EXPECT_EQ(b.Value(), 3);
}

TEST(EwmaTest, NewMovingAverageChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  // Decay 1/3 shows after the warm-up.
  for (int i = 0; i < 10; ++i) v->Add(3);
  v->Add(6);
  EXPECT_DOUBLE_EQ(v->Value(), 4);
  // Age 1 gives decay 1: the latest sample.
  auto one = NewMovingAverage(1);
  for (int i = 0; i < 10; ++i) one->Add(100);
  one->Add(2);
  EXPECT_EQ(one->Value(), 2);
}

}  // namespace
}  // namespace qb::ewma
