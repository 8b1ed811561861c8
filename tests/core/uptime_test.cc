#include "core/uptime.h"

#include <gtest/gtest.h>

#include <thread>

namespace agent::core {
namespace {

using std::chrono::seconds;

// Waits (generously) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(UptimeTest, FirstTickIsNotCounted) {
  auto ticker = NewManualTicker();
  UptimeCounter counter(ticker);
  EXPECT_TRUE(ticker->IsSubscribed("Uptime"));
  EXPECT_EQ(counter.Get(), 0u);
  for (uint32_t i = 1; i <= 4; ++i) {
    ticker->TickForTest(WallTime(seconds(i)));
    // Counted as the tick is made; none is delivered, so none is lost.
    ASSERT_TRUE(WaitFor([&] { return counter.TicksSeenForTest() == i; }));
    EXPECT_EQ(counter.Get(), i - 1);
  }
  EXPECT_EQ(ticker->Dropped(), 0u);
}

TEST(UptimeTest, StopsWithItsTicker) {
  auto ticker = NewManualTicker();
  {
    UptimeCounter counter(ticker);
    ticker->Stop();  // the task sees its channel close and waits to be joined
  }
  EXPECT_FALSE(ticker->IsSubscribed("Uptime"));
  Empty e;
  EXPECT_EQ(ticker->FinishCh().TryRecv(&e), RecvStatus::kClosed);
}

// The process-wide counter on the real clock: about two seconds after start it
// reads 1. The margins leave a loaded machine many seconds.
TEST(UptimeTest, ProcessCounterCountsSecondsAfterTheFirst) {
  auto start = std::chrono::steady_clock::now();
  StartUptime();
  StartUptime();  // once only
  ASSERT_TRUE(WaitFor([] { return Uptime() >= 1; }));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LE(Uptime(), std::chrono::duration_cast<seconds>(elapsed).count());
}

}  // namespace
}  // namespace agent::core
