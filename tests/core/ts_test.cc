/*
 * Checks the conversion of clock time to whole seconds and the choice of a pseudo-random second
 * within a span. ManualClock makes the truncation exact, while one check against the system clock
 * covers the default. The picks are compared with fixed values first, then with the properties
 * callers can rely on: same window and salt, same second.
 */
#include "core/ts.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/fault.h"

namespace agent::core {
namespace {

TEST(TsTest, NowTruncatesWallClockToSeconds) {
  ManualClock clock(WallTime(std::chrono::seconds(1500000000)));  // 2017-07-14 02:40:00 UTC
  EXPECT_EQ(Now(&clock), 1500000000u);
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(Now(&clock), 1500000000u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Now(&clock), 1500000001u);
  EXPECT_EQ(TsTime(1500000000), WallTime(std::chrono::seconds(1500000000)));
  // The real clock agrees with the system's seconds.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The system time is read first, so it is a lower bound; five seconds of slack absorb a slow
  // run.
  Ts now = Now();
  EXPECT_GE(now, static_cast<Ts>(before.count()));
  EXPECT_LE(now, static_cast<Ts>(before.count() + 5));
}

// Expected values computed independently (MD5 of the 4 big-endian bytes).
TEST(TsTest, RandomlyWithinNextTable) {
  struct Row {
    Ts t;
    uint32_t span, salt;
    Ts next, within;
  };
  // The next column counts from t itself, the within column from the start of the window holding
  // t. For 1500000017 they are t + 50 and 1500000000 + 29. They agree when t starts a window. In
  // the last row the offset is 39, and 4294967280 + 39 wraps to 23.
  const Row rows[] = {
      {1500000000, 60, 0, 1500000009, 1500000009},
      {1500000000, 60, 7, 1500000000, 1500000000},
      {1500000017, 60, 12345, 1500000067, 1500000029},
      {1500000000, 3600, 99, 1500000258, 1500000319},
      {1500000000, 1, 0, 1500000000, 1500000000},
      // t + salt and t + offset both wrap around 32 bits.
      {0xFFFFFFF0u, 60, 0x20, 23, 23},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.t << "/" << r.span << "/" << r.salt);
    EXPECT_EQ(RandomlyWithinNext(r.t, r.span, r.salt), r.next);
    EXPECT_EQ(RandomlyWithin(r.t, r.span, r.salt), r.within);
  }
}

TEST(TsTest, RandomlyWithinIsFixedPerWindowAndSalt) {
  const Ts minute = 1500000000;  // a multiple of 60
  for (uint32_t salt : {0u, 1u, 0xDEADBEEFu}) {
    Ts pick = RandomlyWithin(minute, 60, salt);
    EXPECT_GE(pick, minute);
    EXPECT_LT(pick, minute + 60);
    // Every second of the minute must give the same pick, even those after the pick itself.
    for (Ts t = minute; t < minute + 60; ++t) ASSERT_EQ(RandomlyWithin(t, 60, salt), pick) << t;
    Ts next = RandomlyWithin(minute + 60, 60, salt);
    EXPECT_GE(next, minute + 60);
    EXPECT_LT(next, minute + 120);
  }
  // Salt 0 is the same as no salt.
  EXPECT_EQ(RandomlyWithinNext(minute, 60), RandomlyWithinNext(minute, 60, 0));
  EXPECT_EQ(RandomlyWithin(minute + 5, 60), RandomlyWithin(minute + 5, 60, 0));
  // Salts spread hosts over the minute.
  int distinct = 0;
  Ts last = 0;
  for (uint32_t salt = 0; salt < 20; ++salt) {
    Ts p = RandomlyWithin(minute, 60, salt);
    // Counts changes from the previous pick, not unique values; the first always counts because
    // last starts at 0.
    distinct += p != last;
    last = p;
  }
  EXPECT_GT(distinct, 10);
}

TEST(TsTest, ZeroSpanIsAFault) {
  // A span of zero holds no second to choose, so both functions throw.
  EXPECT_THROW(RandomlyWithinNext(5, 0), Fault);
  EXPECT_THROW(RandomlyWithin(5, 0, 1), Fault);
}

}  // namespace
}  // namespace agent::core
