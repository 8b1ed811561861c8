/*
 * Checks how the process ends when it cannot go on. Each death statement runs in a child process,
 * and its exit status and stderr are compared; log level and output are changed inside that child,
 * so one check does not disturb the next. The ways out are a fatal exit with a chosen status, an
 * exception turned into status 125, and an exit while the log output never returns. The last test
 * stays in its own process, since nothing may exit there.
 */
#include "log/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/fault.h"
#include "log/log.h"

namespace agent::common {
namespace {

class CommonDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for a death statement instead of only
  // forking, so threads running in the parent cannot leave locks held in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CommonDeathTest, FatallnExitsWithItsStatusAndAlwaysShowsThePid) {
  EXPECT_EXIT(Fatalln(5, "lock held by", 1234), ::testing::ExitedWithCode(5),
              R"(\[FATAL\] pid\[[0-9]+\] lock held by 1234)");
  // Below INFO ordinary lines lose the pid, this one keeps it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::FATAL);
        Fatalln(3, "no token");
      },
      ::testing::ExitedWithCode(3), R"(\[FATAL\] pid\[[0-9]+\] no token)");
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalln(4, "silent");
      },
      ::testing::ExitedWithCode(4), ::testing::IsEmpty());
}

// An output whose writes never return, as a log on a hung pipe or a full
// remote disk would.
class BlockedOutput final : public log::Output {
 public:
  absl::Status Write(std::string_view) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// The guard's 5 seconds are the cost of this test.
TEST_F(CommonDeathTest, ExitGuardEndsAFatalExitStuckOnItsLogLine) {
  EXPECT_EXIT(
      {
        log::SetOutput(std::make_unique<BlockedOutput>());
        Fatalln(6, "stuck");
      },
      ::testing::ExitedWithCode(6), ::testing::IsEmpty());
}

TEST_F(CommonDeathTest, FailureEscapingMainIsAPanicWithStatus125) {
  EXPECT_EXIT(RunMain([]() -> int { throw Fault("broken invariant"); }),
              ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: broken invariant +0# )");
  EXPECT_EXIT(RunMain([]() -> int { throw std::out_of_range("index 9"); }),
              ::testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: index 9 )");
  EXPECT_EXIT(
      {
        try {
          // An int has no what(), so the report falls back to a fixed text. CatchPanic is called
          // inside the handler, while the exception is still the current one.
          throw 7;
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), R"(PANIC: unknown exception)");
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        RunMain([]() -> int { throw Fault("quiet"); });
      },
      ::testing::ExitedWithCode(125), ::testing::IsEmpty());
}

// An output that never returns: a log writer stuck on a full pipe or disk.
class Stuck final : public log::Output {
 public:
  absl::Status Write(std::string_view) override {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    // The predicate stays false, so even a spurious wakeup goes back to waiting and the return
    // below is not reached.
    cv.wait(l, [] { return false; });
    return absl::OkStatus();
  }
};

TEST_F(CommonDeathTest, ABlockedLogStillEndsTheProcessWithinFiveSeconds) {
  EXPECT_EXIT(
      {
        log::SetOutput(std::make_unique<Stuck>());
        Fatalln(6, "never written");
      },
      ::testing::ExitedWithCode(6), "");
  EXPECT_EXIT(
      {
        log::SetOutput(std::make_unique<Stuck>());
        RunMain([]() -> int { throw Fault("stuck"); });
      },
      ::testing::ExitedWithCode(125), "");
  // log::Fatalf takes no status; its exit is 1, also when the line cannot be written.
  EXPECT_EXIT(
      {
        log::SetOutput(std::make_unique<Stuck>());
        log::Fatalf("never written");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(CommonTest, NothingHappensWithoutAFailure) {
  // Without an exception RunMain returns the callback's result to its caller instead of exiting.
  EXPECT_EQ(RunMain([] { return 17; }), 17);
  CatchPanic();                      // no exception in flight
  CatchPanic(std::exception_ptr());  // nothing captured
  SUCCEED();
}

}  // namespace
}  // namespace agent::common
