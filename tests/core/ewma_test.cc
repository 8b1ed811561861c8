#include "core/ewma.h"

#include <gtest/gtest.h>

namespace agent::core {
namespace {

TEST(SimpleEWMATest, FirstValueIsTakenAsIsThenFixedDecay) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(5);
  EXPECT_EQ(e.Value(), 5);
  e.Add(36);
  EXPECT_DOUBLE_EQ(e.Value(), 36 * 2.0 / 31 + 5 * (1 - 2.0 / 31));
  e.Set(-1);
  EXPECT_EQ(e.Value(), -1);
  // A value of 0 counts as "nothing yet": the next value replaces it.
  e.Set(0);
  e.Add(7);
  EXPECT_EQ(e.Value(), 7);
}

TEST(VariableEWMATest, ReadsZeroDuringWarmupThenDecaysFromTheMean) {
  VariableEWMA e(10);
  const double decay = 2.0 / 11;
  EXPECT_DOUBLE_EQ(e.decay(), decay);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after value " << i;
  }
  e.Add(100);
  double want = 5.5 * (1 - decay) + 100 * decay;  // mean of 1..10, then one step
  EXPECT_DOUBLE_EQ(e.Value(), want);
  e.Add(0);
  want = want * (1 - decay);
  EXPECT_DOUBLE_EQ(e.Value(), want);
}

TEST(VariableEWMATest, SetEndsTheWarmupWithoutDividingTheSetValue) {
  VariableEWMA e(4);  // decay 0.4
  e.Add(50);
  e.Add(50);
  e.Set(3);
  EXPECT_EQ(e.Value(), 3);
  e.Add(8);
  EXPECT_DOUBLE_EQ(e.Value(), 3 * 0.6 + 8 * 0.4);
  // Set after the warm-up only replaces the value.
  e.Set(1);
  EXPECT_EQ(e.Value(), 1);
}

TEST(NewMovingAverageTest, AgeSelectsTheKind) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  struct Case {
    double age;
    double decay;
  } cases[] = {{5, 2.0 / 6}, {29.5, 2.0 / 30.5}, {30.25, 2.0 / 31.25}, {1, 1}};
  for (const Case& c : cases) {
    auto avg = NewMovingAverage(c.age);
    auto* v = dynamic_cast<VariableEWMA*>(avg.get());
    ASSERT_NE(v, nullptr) << "age " << c.age;
    EXPECT_DOUBLE_EQ(v->decay(), c.decay) << "age " << c.age;
  }
  // The simple kind has no warm-up: its first value is visible at once.
  auto simple = NewMovingAverage(30);
  simple->Add(2);
  EXPECT_EQ(simple->Value(), 2);
}

}  // namespace
}  // namespace agent::core
