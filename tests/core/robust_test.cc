#include "core/robust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fault.h"

namespace agent::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A task that fails `fail_times` times and then returns, moving the manual
// clock by the next entry of `gaps` (the last one repeats) before each call.
class RobustTest : public ::testing::Test {
 protected:
  RobustTest() {
    opts_.PrintStack = true;
    opts_.Logger = [this](const std::string& s) { reports_.push_back(s); };
    opts_.clock = &clock_;
  }

  std::function<void()> Failing(int fail_times, std::vector<milliseconds> gaps) {
    return [this, fail_times, gaps] {
      size_t k =
          static_cast<size_t>(calls_) < gaps.size() ? static_cast<size_t>(calls_) : gaps.size() - 1;
      clock_.Advance(gaps[k]);
      ++calls_;
      if (fail_times < 0 || calls_ <= fail_times) throw Fault("boom " + std::to_string(calls_));
    };
  }

  // Runs and returns the give-up message, or "" when Run returned.
  std::string RunExpectingGiveUp(const std::function<void()>& f) {
    try {
      core::Run(f, &opts_);
    } catch (const Fault& e) {
      return e.what();
    }
    return "";
  }

  ManualClock clock_;  // starts at 2017-07-14T02:40:00Z
  RunOptions opts_;
  std::vector<std::string> reports_;
  int calls_ = 0;
};

TEST_F(RobustTest, ReturnsAtOnceWithoutFailures) {
  EXPECT_EQ(core::Run(Failing(0, {milliseconds(0)}), &opts_), 0);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RobustTest, TwoFailuresAreRestartedAndReportedWithStack) {
  EXPECT_EQ(core::Run(Failing(2, {milliseconds(100)}), &opts_), 2);
  EXPECT_EQ(calls_, 3);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_THAT(reports_[0], StartsWith("[robustly] boom 1\n"));
  EXPECT_THAT(reports_[1], StartsWith("[robustly] boom 2\n"));
  // The stack is the one recorded where the fault was raised.
  EXPECT_GT(reports_[0].size(), std::string("[robustly] boom 1\n").size());
}

TEST_F(RobustTest, NoReportsWithoutPrintStackAndAnyExceptionCounts) {
  opts_.PrintStack = false;
  int calls = 0;
  auto f = [&] {
    clock_.Advance(seconds(2));
    ++calls;
    if (calls == 1) throw std::runtime_error("plain");
    if (calls == 2) throw 42;
  };
  EXPECT_EQ(core::Run(f, &opts_), 2);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(reports_.empty());

  opts_.PrintStack = true;
  calls = 0;
  EXPECT_EQ(core::Run(f, &opts_), 2);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_THAT(reports_[0], StartsWith("[robustly] plain\n"));
  EXPECT_THAT(reports_[1], StartsWith("[robustly] unknown exception\n"));
}

TEST_F(RobustTest, ContinuousFailureGivesUpAfterWarmupAndFullTimeout) {
  // Defaults of the agent: 1/s for 5 s. Ten failures fill the warm-up (the
  // average reads 0); the eleventh, at 1.1 s, starts the excess; the runner
  // gives up at the first failure 5 s after that: the 61st, at 6.1 s.
  opts_.RateLimit = 1;
  opts_.Timeout = seconds(5);
  std::string msg = RunExpectingGiveUp(Failing(-1, {milliseconds(100)}));
  EXPECT_EQ(msg, "giving up after 61 errors at 10.00/sec since 2017-07-14T02:40:01.100Z");
  EXPECT_EQ(calls_, 61);
  EXPECT_EQ(reports_.size(), 60u);  // the give-up itself is not reported
}

TEST_F(RobustTest, FastFailuresBeforeTheWarmupEndsNeverGiveUp) {
  opts_.Timeout = seconds(5);
  // Ten failures in 1 ms each: far above the limit, but the average is still
  // warming up.
  EXPECT_EQ(core::Run(Failing(10, {milliseconds(1)}), &opts_), 10);
}

TEST_F(RobustTest, RateAtOrBelowTheLimitIsRestartedForEver) {
  opts_.RateLimit = 1;
  opts_.Timeout = seconds(5);
  EXPECT_EQ(core::Run(Failing(300, {milliseconds(1000)}), &opts_), 300);  // exactly 1/s
  calls_ = 0;
  EXPECT_EQ(core::Run(Failing(300, {milliseconds(60000)}), &opts_), 300);  // once a minute
}

TEST_F(RobustTest, SimultaneousFailuresLeaveTheAverageAlone) {
  // An interval of zero adds nothing to the average, so even a tight loop of
  // failures at one instant never gives up.
  opts_.Timeout = seconds(30);
  EXPECT_EQ(core::Run(Failing(500, {milliseconds(0)}), &opts_), 500);
}

TEST_F(RobustTest, ThirtySecondTimeoutHasNoWarmupAndCanGiveUpOnSecondFailure) {
  opts_.Timeout = seconds(30);
  // First failure 0.1 s after the start: the average is 10/s at once and the
  // excess begins; the second failure 30 s later finds it still above 1/s.
  std::string msg = RunExpectingGiveUp(Failing(-1, {milliseconds(100), milliseconds(30000)}));
  EXPECT_EQ(msg, "giving up after 2 errors at 9.36/sec since 2017-07-14T02:40:00.100Z");
  EXPECT_EQ(calls_, 2);

  // 29.9 s later is still within the time-out; the third failure ends it.
  calls_ = 0;
  reports_.clear();
  msg =
      RunExpectingGiveUp(Failing(-1, {milliseconds(100), milliseconds(29900), milliseconds(100)}));
  EXPECT_THAT(msg, StartsWith("giving up after 3 errors at "));
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(RobustTest, ZeroOrNegativeLimitsMeanTheDefaults) {
  // Time-out 1 s (decay 1, so the average is the latest rate) and 1/s.
  struct Case {
    double rate;
    std::chrono::nanoseconds timeout;
  } cases[] = {{0, seconds(0)}, {-2, seconds(-3)}};
  for (const Case& c : cases) {
    calls_ = 0;
    opts_.RateLimit = c.rate;
    opts_.Timeout = c.timeout;
    // 10/s: excess from the 11th failure at 1.1 s, give-up at 2.1 s.
    EXPECT_THAT(RunExpectingGiveUp(Failing(-1, {milliseconds(100)})),
                StartsWith("giving up after 21 errors at 10.00/sec"));
    // Exactly 1/s is not above the limit.
    calls_ = 0;
    EXPECT_EQ(core::Run(Failing(50, {milliseconds(1000)}), &opts_), 50);
  }
}

TEST_F(RobustTest, RecoveringRateEndsTheExcessAndRestartsTheTimeout) {
  opts_.Timeout = seconds(1);  // decay 1: the average is the latest rate
  // 11 fast failures start an excess at 1.1 s; a slow one (2 s gap) brings the
  // rate down; fast ones again start a new excess, which must last a full
  // second again before the runner gives up.
  std::vector<milliseconds> gaps(11, milliseconds(100));
  gaps.push_back(milliseconds(2000));
  gaps.push_back(milliseconds(100));
  std::string msg = RunExpectingGiveUp(Failing(-1, gaps));
  // Excess restarts at failure 13 (3.2 s) and ends the run at failure 23 (4.2 s).
  EXPECT_EQ(msg, "giving up after 23 errors at 10.00/sec since 2017-07-14T02:40:03.200Z");
}

TEST_F(RobustTest, RetryDelayPausesBeforeEachRestart) {
  opts_.RetryDelay = milliseconds(30);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core::Run(Failing(2, {milliseconds(100)}), &opts_), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60));
}

TEST(RobustDefaultsTest, NullOptionsUseTheRealClockAndStderr) {
  int calls = 0;
  testing::internal::CaptureStderr();
  int n = core::Run(
      [&] {
        if (++calls < 3) throw Fault("x");
      },
      nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err, "");  // PrintStack is off by default
}

TEST(GoRobustTest, RunsWithTheProcessWideOptions) {
  ManualClock clock;
  std::vector<std::string> reports;
  std::mutex mu;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(s);
  };
  o.clock = &clock;
  SetDefaultRunOptions(o);
  std::atomic<int> calls{0};
  {
    core::Task t = GoRobust("Flaky", [&] {
      clock.Advance(seconds(1));
      if (++calls <= 3) throw Fault("flaky");
    });
  }  // joined here
  SetDefaultRunOptions(RunOptions{});
  EXPECT_EQ(calls.load(), 4);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(reports.size(), 3u);
}

TEST(GoRobustDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ManualClock clock;
        RunOptions o;
        o.clock = &clock;
        SetDefaultRunOptions(o);
        core::Task t = GoRobust("AlwaysFails", [] {
          clock.Advance(milliseconds(100));
          throw Fault("always");
        });
        t.Join();
        std::exit(0);  // not reached: the give-up ends the process
      },
      ::testing::ExitedWithCode(2), "giving up after 21 errors at 10.00/sec");
}

}  // namespace
}  // namespace agent::core
