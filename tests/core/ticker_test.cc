#include "core/ticker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/fault.h"
#include "core/task.h"

namespace agent::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

WallTime At(double secs) {
  return WallTime(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs)));
}
WallTime Sec(int64_t s) { return WallTime(seconds(s)); }

// Drives a ticker's clock task by hand: SleepUntil blocks until the test moves
// the time to (or past) the target, or the ticker stops. The monotonic clock
// starts with the same count as the wall clock, so targets read alike.
class FakeTickSource final : public TickSource {
 public:
  explicit FakeTickSource(WallTime now) : wall_(now), steady_(now.time_since_epoch()) {}

  WallTime Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return wall_;
  }
  SteadyTime Steady() override {
    std::lock_guard<std::mutex> l(mu_);
    return steady_;
  }
  bool SleepUntil(SteadyTime t) override {
    std::unique_lock<std::mutex> l(mu_);
    sleeping_ = t;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(l, [&] { return interrupted_ || steady_ >= t; });
    sleeping_.reset();
    return !interrupted_;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> l(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

  // Waits until the clock task is in its n-th sleep; returns the sleep's
  // target as a wall time (see above).
  std::optional<WallTime> WaitForSleep(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, seconds(20), [&] { return sleeps_ >= n && sleeping_.has_value(); });
    if (sleeps_ != n || !sleeping_) return std::nullopt;
    return WallTime(std::chrono::duration_cast<Duration>(sleeping_->time_since_epoch()));
  }
  // Moves both clocks to wall time t.
  void SetNow(WallTime t) {
    std::lock_guard<std::mutex> l(mu_);
    steady_ += t - wall_;
    wall_ = t;
    cv_.notify_all();
  }
  // Steps the wall clock only, as NTP does.
  void StepWall(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    wall_ += d;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;
  SteadyTime steady_;
  std::optional<SteadyTime> sleeping_;
  int sleeps_ = 0;
  bool interrupted_ = false;
};

// The pending tick of a subscriber, without waiting.
std::optional<WallTime> Pending(Subscriber& s) {
  WallTime t;
  if (s.C().TryRecv(&t) == RecvStatus::kValue) return t;
  return std::nullopt;
}
bool IsClosed(Chan<WallTime>& ch) {
  WallTime t;
  return ch.TryRecv(&t) == RecvStatus::kClosed;
}
bool IsClosed(Chan<Empty>& ch) {
  Empty e;
  return ch.TryRecv(&e) == RecvStatus::kClosed;
}

TEST(TickerTest, FirstTickDelayAlignsToPhase) {
  struct Row {
    const char* name;
    WallTime now;
    Duration offset, period, want;
  };
  const Row rows[] = {
      {"next whole second", At(1500000000.3), seconds(1), seconds(1), milliseconds(700)},
      {"on a whole second waits a period", Sec(1500000000), seconds(1), seconds(1), seconds(1)},
      {"offset 0 is the same phase as offset = period", At(1500000000.3), Duration(0), seconds(1),
       milliseconds(700)},
      {"phase before offset", At(1500000000.1), milliseconds(250), seconds(1), milliseconds(150)},
      {"phase after offset", At(1500000000.3), milliseconds(250), seconds(1), milliseconds(950)},
      {"ten second period", Sec(1500000007), seconds(3), seconds(10), seconds(6)},
      {"negative offset: no alignment", At(1500000000.3), Duration(-1), seconds(1), seconds(1)},
      {"offset beyond period", At(1500000000.3), milliseconds(1500), seconds(1),
       milliseconds(1200)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FirstTickDelay(r.now, r.offset, r.period), r.want);
  }
}

TEST(TickerTest, NonPositivePeriodIsRefused) {
  EXPECT_THROW(NewTicker(seconds(1), Duration(0)), Fault);
  EXPECT_THROW(NewTicker(seconds(1), seconds(-1)), Fault);
}

TEST(TickerTest, SubscriberThatNeverAsksForChannelGetsNothingAndLosesNothing) {
  auto t = NewManualTicker();
  auto s = t->Subscribe("Idle");
  for (int i = 0; i < 3; ++i) t->TickForTest(Sec(100 + i));
  EXPECT_EQ(t->Dropped(), 0u);
  EXPECT_EQ(Pending(*s), std::nullopt);  // C() starts it now; nothing was queued
  t->TickForTest(Sec(200));
  EXPECT_EQ(Pending(*s), Sec(200));
}

TEST(TickerTest, SlowSubscriberGetsLatestTickAndCountsEachLoss) {
  auto t = NewManualTicker();
  auto slow = t->Subscribe("Slow");
  auto fast = t->Subscribe("Fast");
  slow->C();
  fast->C();
  for (int i = 1; i <= 3; ++i) {
    t->TickForTest(Sec(i));
    EXPECT_EQ(Pending(*fast), Sec(i));
  }
  EXPECT_EQ(Pending(*slow), Sec(3));
  EXPECT_EQ(Pending(*slow), std::nullopt);
  EXPECT_EQ(t->Dropped(), 2u);
  std::map<std::string, uint64_t> want{{"Fast", 0}, {"Slow", 2}, {"ticker", 2}};
  EXPECT_EQ(t->DroppedDetails(), want);
  EXPECT_EQ(slow->Name(), "Slow");
}

TEST(TickerTest, SubscribingNameAgainReplacesAndKeepsLossCount) {
  auto t = NewManualTicker();
  auto first = t->Subscribe("Task");
  first->C();
  t->TickForTest(Sec(1));
  t->TickForTest(Sec(2));  // one loss
  auto second = t->Subscribe("Task");
  // The first channel is closed: its pending tick drains, then end of input.
  EXPECT_EQ(first->C().Recv(), Sec(2));
  EXPECT_EQ(first->C().Recv(), std::nullopt);
  EXPECT_EQ(t->DroppedDetails()["Task"], 1u);
  first->Unsubscribe();  // must not remove the replacement
  EXPECT_TRUE(t->IsSubscribed("Task"));
  second->C();
  t->TickForTest(Sec(3));
  EXPECT_EQ(Pending(*second), Sec(3));
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("Task"));
  second->Unsubscribe();  // idempotent
}

// A replaced subscriber whose channel was already closed (nuked or dry) used to
// stay marked as subscribed, so its own Unsubscribe removed the replacement,
// which then never received another tick.
TEST(TickerTest, ReplacingClosedSubscriberKeepsReplacementListed) {
  auto t = NewManualTicker();
  auto nuked = t->Subscribe("A");
  nuked->Nuke();
  auto dry = t->DrySubscribe("B");
  auto a2 = t->Subscribe("A");
  auto b2 = t->Subscribe("B");
  nuked->Unsubscribe();
  dry->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("A"));
  EXPECT_TRUE(t->IsSubscribed("B"));
  a2->C();
  b2->C();
  t->TickForTest(Sec(1));
  EXPECT_EQ(Pending(*a2), Sec(1));
  EXPECT_EQ(Pending(*b2), Sec(1));
}

TEST(TickerTest, NukeClosesChannelButKeepsSubscription) {
  auto t = NewManualTicker();
  auto s = t->Subscribe("N");
  s->C();
  s->Nuke();
  s->Nuke();  // once only
  EXPECT_TRUE(IsClosed(s->C()));
  EXPECT_TRUE(t->IsSubscribed("N"));
  t->TickForTest(Sec(1));
  t->TickForTest(Sec(2));
  EXPECT_EQ(t->Dropped(), 0u);
  EXPECT_FALSE(s->NukedByDroppedRate());
}

TEST(TickerTest, DrySubscriberNeverTicksButHoldsFinish) {
  auto t = NewManualTicker();
  auto dry = t->DrySubscribe("Sniffer");
  EXPECT_TRUE(t->IsSubscribed("Sniffer"));
  EXPECT_TRUE(IsClosed(dry->C()));
  t->TickForTest(Sec(1));
  t->Stop();
  EXPECT_FALSE(IsClosed(t->FinishCh()));
  dry->Unsubscribe();
  EXPECT_TRUE(IsClosed(t->FinishCh()));
}

TEST(TickerTest, StopClosesEverythingAndFinishesAfterLastUnsubscribe) {
  auto t = NewManualTicker();
  auto a = t->Subscribe("A");
  auto b = t->Subscribe("B");
  a->C();
  EXPECT_FALSE(t->Stopped());
  t->Stop();
  t->Stop();  // idempotent
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(IsClosed(t->StopCh()));
  EXPECT_TRUE(IsClosed(a->C()));
  EXPECT_TRUE(IsClosed(b->C()));
  t->TickForTest(Sec(1));  // a stopped ticker delivers nothing
  auto late = t->Subscribe("Late");
  EXPECT_TRUE(IsClosed(late->C()));
  a->Unsubscribe();
  b->Unsubscribe();
  EXPECT_FALSE(IsClosed(t->FinishCh()));
  late->Unsubscribe();
  EXPECT_TRUE(IsClosed(t->FinishCh()));
}

TEST(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  auto t = NewManualTicker();
  EXPECT_FALSE(IsClosed(t->FinishCh()));
  t->Stop();
  EXPECT_TRUE(IsClosed(t->FinishCh()));
}

// Drives one subscriber: each step ticks and then either takes the tick or
// leaves it pending (so that the next tick finds it and counts a loss).
class LostTickRule : public testing::Test {
 protected:
  void Step(bool take) {
    ticker_->TickForTest(Sec(++now_));
    if (take) Pending(*sub_);
  }
  // One isolated loss: a tick left pending, found by the next tick.
  void Lose() {
    Step(false);
    Step(true);
  }
  void Deliver(int n) {
    for (int i = 0; i < n; ++i) Step(true);
  }

  std::shared_ptr<Ticker> ticker_ = NewManualTicker();
  std::shared_ptr<Subscriber> sub_ = ticker_->Subscribe("Sampler");
  int64_t now_ = 1000;
};

TEST_F(LostTickRule, NotJudgedBeforeHistoryHolds31Outcomes) {
  sub_->C();
  sub_->NukeOnDroppedRate(10);  // cut off below 90 percent
  Deliver(1);
  for (int i = 0; i < 4; ++i) Lose();  // 4 losses in the first 9 outcomes
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Deliver(22);  // 31 outcomes
  Step(false);  // 32 outcomes: 4 zeros, 28 ones
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Step(false);  // a loss judged on a full history: 27 of 32 delivered
  EXPECT_TRUE(sub_->NukedByDroppedRate());
  EXPECT_TRUE(IsClosed(sub_->C()));  // the pending tick went with it
  EXPECT_EQ(ticker_->DroppedDetails()["Sampler"], 5u);
  Step(false);  // a nuked subscriber loses nothing more
  EXPECT_EQ(ticker_->Dropped(), 5u);
  EXPECT_TRUE(ticker_->IsSubscribed("Sampler"));
}

TEST_F(LostTickRule, CutOffAtFirstLossBelowThreshold) {
  sub_->C();
  sub_->NukeOnDroppedRate(10);
  Deliver(40);
  for (int i = 0; i < 3; ++i) Lose();  // 29 of 32: 90 percent is still enough
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Step(false);
  Step(false);  // 28 of 32: 87 percent
  EXPECT_TRUE(sub_->NukedByDroppedRate());
  EXPECT_EQ(ticker_->Dropped(), 4u);
}

TEST_F(LostTickRule, RunOfLossesRecordsOnlyItsFirst) {
  sub_->C();
  sub_->NukeOnDroppedRate(10);
  Deliver(40);
  for (int i = 0; i < 10; ++i) Step(false);  // 9 consecutive losses, one recorded
  Step(true);
  EXPECT_EQ(ticker_->Dropped(), 10u);
  Deliver(1);
  Lose();
  Lose();  // three recorded losses: 29 of 32
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Lose();
  EXPECT_TRUE(sub_->NukedByDroppedRate());
}

TEST_F(LostTickRule, OutOfRangePercentTurnsRuleOffAndResetRestartsHistory) {
  sub_->C();
  for (int percent : {0, 100, -5}) {
    sub_->NukeOnDroppedRate(percent);
    for (int i = 0; i < 40; ++i) Step(false);
    EXPECT_FALSE(sub_->NukedByDroppedRate()) << percent;
  }
  // A fresh history is not judged again until it is full.
  Pending(*sub_);
  sub_->NukeOnDroppedRate(40);
  for (int i = 0; i < 15; ++i) Lose();  // 30 outcomes, half of them losses
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Lose();
  EXPECT_TRUE(sub_->NukedByDroppedRate());
}

TEST(TickerTest, SetPeriodDeliversEveryNthTick) {
  struct Row {
    const char* name;
    int period, offset;
    std::vector<int> want;  // ticks (1-based) that are delivered
  };
  const Row rows[] = {
      {"period 3 offset 0 starts with the third", 3, 0, {3, 6, 9}},
      {"period 3 offset 2 starts with the next", 3, 2, {1, 4, 7}},
      {"period 3 offset 1", 3, 1, {2, 5, 8}},
      {"offset beyond period starts with the next", 3, 7, {1, 4, 7}},
      {"negative offset starts with the next", 2, -1, {1, 3, 5, 7, 9}},
      {"period 1 is every tick", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"period 0 pauses", 0, 0, {}},
      {"negative period pauses", -3, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = NewManualTicker();
    auto s = t->Subscribe("P");
    s->C();
    s->SetPeriod(r.period, r.offset);
    std::vector<int> got;
    for (int i = 1; i <= 9; ++i) {
      t->TickForTest(Sec(i));
      if (Pending(*s)) got.push_back(i);
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(t->Dropped(), 0u);
  }
}

TEST(TickerTest, SetPeriodWithdrawsPendingTickOnlyWhenPeriodChanges) {
  auto t = NewManualTicker();
  auto s = t->Subscribe("P");
  s->C();
  t->TickForTest(Sec(1));
  s->SetPeriod(1, 0);  // no change: the pending tick stays
  EXPECT_EQ(Pending(*s), Sec(1));
  t->TickForTest(Sec(2));
  s->SetPeriod(3, 0);  // withdrawn, and it counts as one of the two to skip
  EXPECT_EQ(Pending(*s), std::nullopt);
  t->TickForTest(Sec(3));
  EXPECT_EQ(Pending(*s), std::nullopt);
  t->TickForTest(Sec(4));
  EXPECT_EQ(Pending(*s), Sec(4));
  EXPECT_EQ(t->Dropped(), 0u);
}

// A tick check sees each due tick (after the period) before delivery; what
// it refuses is neither delivered nor lost, even with an untaken tick waiting.
TEST(TickerTest, TickCheckDecidesWhichDueTicksAreDelivered) {
  auto t = NewManualTicker();
  auto s = t->Subscribe("W");
  s->C();
  s->SetPeriod(2, 1);  // due: ticks 1, 3, 5, 7, 9
  auto secs = [](WallTime at) {
    return std::chrono::duration_cast<seconds>(at.time_since_epoch()).count();
  };
  std::vector<int64_t> checked;
  bool work = false;
  s->SetTickCheck([&](WallTime at) {
    checked.push_back(secs(at));
    return work;
  });
  std::vector<int64_t> got;
  for (int i = 1; i <= 9; ++i) {
    work = i == 3 || i == 5 || i == 9;
    t->TickForTest(Sec(i));
    // Ticks 3 and 5 are left untaken: 5 replaces 3 (one loss); the refused
    // tick 7 leaves 5 waiting and loses nothing.
    if (i == 7 || i == 9) {
      if (std::optional<WallTime> p = Pending(*s)) got.push_back(secs(*p));
    }
  }
  EXPECT_EQ(checked, (std::vector<int64_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(got, (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(t->Dropped(), 1u);

  // Removed, every due tick is delivered again; after Unsubscribe the check
  // is never called.
  s->SetTickCheck(nullptr);
  t->TickForTest(Sec(10));
  t->TickForTest(Sec(11));
  EXPECT_EQ(Pending(*s), Sec(11));
  int calls = 0;
  s->SetTickCheck([&](WallTime) { return ++calls > 0; });
  s->Unsubscribe();
  t->TickForTest(Sec(12));
  t->TickForTest(Sec(13));
  EXPECT_EQ(calls, 0);
}

TEST(TickerTest, ClockTaskAlignsFirstTickAndSkipsMissedTicks) {
  auto src = std::make_unique<FakeTickSource>(At(1500000000.3));
  FakeTickSource* fake = src.get();
  auto t = NewTicker(seconds(1), seconds(1), std::move(src));
  auto s = t->Subscribe("A");
  s->C();
  EXPECT_EQ(fake->WaitForSleep(1), Sec(1500000001));
  fake->SetNow(Sec(1500000001));
  EXPECT_EQ(fake->WaitForSleep(2), Sec(1500000002));
  EXPECT_EQ(Pending(*s), Sec(1500000001));
  // Late by 3.5 periods: one tick now, then back on the grid.
  fake->SetNow(At(1500000005.5));
  EXPECT_EQ(fake->WaitForSleep(3), Sec(1500000006));
  EXPECT_EQ(Pending(*s), At(1500000005.5));
  t->Stop();
  EXPECT_EQ(s->C().RecvUntil(std::chrono::steady_clock::now() + seconds(20), nullptr),
            std::nullopt);
  EXPECT_TRUE(IsClosed(s->C()));
  s->Unsubscribe();
  EXPECT_TRUE(IsClosed(t->FinishCh()));
}

TEST(TickerTest, WallClockStepNeitherStallsNorBurstsTicks) {
  auto src = std::make_unique<FakeTickSource>(At(1500000000.3));
  FakeTickSource* fake = src.get();
  auto t = NewTicker(seconds(1), seconds(1), std::move(src));
  auto s = t->Subscribe("A");
  s->C();
  EXPECT_EQ(fake->WaitForSleep(1), Sec(1500000001));
  fake->StepWall(-std::chrono::hours(1));
  fake->SetNow(Sec(1500000001 - 3600));  // 0.7 s later by both clocks
  EXPECT_EQ(fake->WaitForSleep(2), Sec(1500000002));
  EXPECT_EQ(Pending(*s), Sec(1500000001 - 3600));  // the tick carries the wall time
  fake->StepWall(std::chrono::hours(2));
  fake->SetNow(Sec(1500000002 + 3600));
  EXPECT_EQ(fake->WaitForSleep(3), Sec(1500000003));  // one tick, no burst
  EXPECT_EQ(t->Dropped(), 0u);
}

TEST(TickerTest, StopWhileAligningClosesSubscribers) {
  auto src = std::make_unique<FakeTickSource>(At(1500000000.3));
  FakeTickSource* fake = src.get();
  auto t = NewTicker(seconds(1), seconds(1), std::move(src));
  auto s = t->Subscribe("A");
  s->C();
  ASSERT_TRUE(fake->WaitForSleep(1).has_value());
  t->Stop();
  // The clock task closes the channel when it wakes.
  bool timed_out = true;
  EXPECT_EQ(s->C().RecvUntil(std::chrono::steady_clock::now() + seconds(20), &timed_out),
            std::nullopt);
  EXPECT_FALSE(timed_out);
  Empty e;
  EXPECT_EQ(t->StopCh().TryRecv(&e), RecvStatus::kClosed);
}

TEST(TickerTest, DestroyingTickerLeavesHeldSubscribersUsable) {
  std::shared_ptr<Subscriber> s;
  {
    auto t = NewTicker(seconds(1), seconds(1), std::make_unique<FakeTickSource>(Sec(5)));
    s = t->Subscribe("A");
    s->C();
  }
  EXPECT_TRUE(IsClosed(s->C()));
  s->SetPeriod(2, 0);
  s->Unsubscribe();
}

// Consumers on their own tasks, the clock task and callers changing
// subscriptions, all at once (run under TSan).
TEST(TickerTest, ConcurrentConsumersAndSubscriptionChanges) {
  auto src = std::make_unique<FakeTickSource>(Sec(0));
  FakeTickSource* fake = src.get();
  auto t = NewTicker(Duration(-1), seconds(1), std::move(src));
  std::vector<Task> consumers;
  std::atomic<int> received{0};
  for (int i = 0; i < 4; ++i) {
    auto s = t->Subscribe("C" + std::to_string(i));
    consumers.push_back(Go("consumer", [s, &received] {
      while (s->C().Recv()) received++;
      s->Unsubscribe();
    }));
  }
  Task churn("churn", [&] {
    for (int i = 0; i < 200; ++i) {
      auto s = t->Subscribe("Churn");
      s->C();
      s->SetPeriod(i % 3 + 1, i % 2);
      s->NukeOnDroppedRate(i % 50);
      (void)t->DroppedDetails();
      if (i % 2 == 0) s->Unsubscribe();
    }
    t->Subscribe("Churn")->Unsubscribe();
  });
  for (int k = 1; k <= 200; ++k) {
    ASSERT_TRUE(fake->WaitForSleep(k).has_value());
    fake->SetNow(Sec(k));
  }
  churn.Join();
  t->Stop();
  for (Task& c : consumers) c.Join();
  EXPECT_GT(received.load(), 0);
  bool timed_out = true;
  t->FinishCh().RecvUntil(std::chrono::steady_clock::now() + seconds(20), &timed_out);
  EXPECT_FALSE(timed_out);
}

// The real clock, with margins a loaded machine cannot miss: ticks land just
// after whole seconds.
TEST(TickerTest, RealTickerTicksOnWholeSeconds) {
  auto t = NewTicker(seconds(1), seconds(1));
  auto s = t->Subscribe("Real");
  auto& ch = s->C();
  for (int i = 0; i < 2; ++i) {
    auto tick = ch.RecvUntil(std::chrono::steady_clock::now() + seconds(30), nullptr);
    ASSERT_TRUE(tick.has_value());
    auto phase = tick->time_since_epoch() % seconds(1);
    EXPECT_LT(phase, milliseconds(700)) << i;
  }
  t->Stop();
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + seconds(30), nullptr), std::nullopt);
}

}  // namespace
}  // namespace agent::core
