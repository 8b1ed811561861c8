#include "core/exit_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace agent::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The calling thread stays stuck for good, as an exit that hangs would.
[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(hours(1));
}

class ExitTimerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitTimerDeathTest, EndsAStuckProcessWithTheEarliestDeadlinesAction) {
  EXPECT_EXIT(
      {
        ArmExitTimer(milliseconds(10), [] { std::_Exit(7); });
        Hang();
      },
      ::testing::ExitedWithCode(7), "");
  // An earlier deadline replaces a later one, whose action never runs...
  EXPECT_EXIT(
      {
        ArmExitTimer(hours(1), [] { std::_Exit(3); });
        ArmExitTimer(milliseconds(10), [] { std::_Exit(4); });
        Hang();
      },
      ::testing::ExitedWithCode(4), "");
  // ...and a later one leaves the earlier in force.
  EXPECT_EXIT(
      {
        ArmExitTimer(milliseconds(10), [] { std::_Exit(5); });
        ArmExitTimer(hours(1), [] { std::_Exit(6); });
        Hang();
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace agent::core
