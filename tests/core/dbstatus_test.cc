/*
 * Drives the liveness check with a hand-moved clock to pin its window to the nanosecond, then
 * calls the process-wide functions once on real time.
 */
#include "core/dbstatus.h"

#include <gtest/gtest.h>

namespace agent::core {
namespace {

TEST(DbStatusTest, AliveForLessThanFifteenSecondsAfterCheckpoint) {
  ManualClock clock;
  DbStatus status(&clock);
  EXPECT_FALSE(status.IsAlive());  // before the first checkpoint
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(status.IsAlive());
  status.SetCheckPoint();
  EXPECT_TRUE(status.IsAlive());
  clock.Advance(std::chrono::seconds(15) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(status.IsAlive());
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(status.IsAlive());  // exactly 15 s is no longer alive
  status.SetCheckPoint();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(status.IsAlive());
  status.SetCheckPoint();  // a later checkpoint extends it
  // This makes 20 s since the previous checkpoint but 10 s since the newest, so the window
  // restarts rather than adds up; 5 s more reaches exactly 15 s.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(status.IsAlive());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(status.IsAlive());
}

TEST(DbStatusTest, ProcessWideCheckpointUsesRealClock) {
  dbstatus::SetCheckPoint();
  EXPECT_TRUE(dbstatus::IsAlive());
}

}  // namespace
}  // namespace agent::core
