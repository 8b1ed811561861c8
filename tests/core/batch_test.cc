#include "core/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent::core {
namespace {

std::atomic<uint64_t> g_dropped{0};
void CountDrop(size_t n) { g_dropped.fetch_add(n); }

std::vector<int> Drain(Chan<int>& ch) {
  std::vector<int> got;
  ch.TryRecvBatch(&got, ch.Cap() + 1);
  return got;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_dropped = 0; }
};

TEST_F(BatchTest, WithoutScopeEachValueGoesAtOnce) {
  Chan<int> ch(8);
  ASSERT_EQ(BatchScope::Current(), nullptr);
  SendBatched(ch, 1, &CountDrop);
  SendBatched(ch, 2, &CountDrop);
  EXPECT_EQ(Drain(ch), (std::vector<int>{1, 2}));
}

TEST_F(BatchTest, ScopeHoldsValuesUntilFlushInOrderPerChannel) {
  Chan<int> a(8), b(8);
  {
    BatchScope scope;
    EXPECT_EQ(BatchScope::Current(), &scope);
    SendBatched(a, 1, &CountDrop);
    SendBatched(b, 10, &CountDrop);
    SendBatched(a, 2, &CountDrop);
    // Nothing reached a reader yet: no wake-up per value.
    EXPECT_EQ(a.Len(), 0u);
    EXPECT_EQ(b.Len(), 0u);
    BatchScope::FlushCurrent();
    EXPECT_EQ(Drain(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(Drain(b), (std::vector<int>{10}));
    SendBatched(a, 3, &CountDrop);
  }
  // The scope's end sends what is left, and the thread has no scope again.
  EXPECT_EQ(Drain(a), (std::vector<int>{3}));
  EXPECT_EQ(BatchScope::Current(), nullptr);
}

TEST_F(BatchTest, BatchGoesOutWhenItHoldsHalfTheCapacity) {
  Chan<int> ch(8);
  BatchScope scope;
  for (int i = 0; i < 3; ++i) SendBatched(ch, i, &CountDrop);
  EXPECT_EQ(ch.Len(), 0u);
  SendBatched(ch, 3, &CountDrop);  // the fourth of a channel of 8
  EXPECT_EQ(Drain(ch), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(BatchTest, InnerScopeDefersToTheOuterOne) {
  Chan<int> ch(8);
  BatchScope outer;
  {
    BatchScope inner;
    EXPECT_EQ(BatchScope::Current(), &outer);
    SendBatched(ch, 1, &CountDrop);
  }
  // The inner scope's end neither sent nor closed the outer one.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(BatchScope::Current(), &outer);
  outer.Flush();
  EXPECT_EQ(Drain(ch), (std::vector<int>{1}));
}

TEST_F(BatchTest, ScopeBelongsToItsThread) {
  Chan<int> ch(8);
  BatchScope scope;
  SendBatched(ch, 1, &CountDrop);
  std::thread other([&] {
    EXPECT_EQ(BatchScope::Current(), nullptr);
    SendBatched(ch, 2, &CountDrop);  // no scope there: sent at once
  });
  other.join();
  EXPECT_EQ(Drain(ch), (std::vector<int>{2}));
  scope.Flush();
  EXPECT_EQ(Drain(ch), (std::vector<int>{1}));
}

// A consumer that makes no room: the producer gives up after a bounded wait,
// counts what it dropped, and from then on drops at once until a batch fits
// whole again.
TEST_F(BatchTest, StuckConsumerCostsDropsNotAStoppedProducer) {
  Chan<int> ch(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.TrySend(i));
  BatchScope scope;
  SendBatched(ch, 100, &CountDrop);
  scope.Flush();  // waits up to the patience, then drops
  EXPECT_EQ(g_dropped.load(), 1u);
  SendBatched(ch, 101, &CountDrop);
  SendBatched(ch, 102, &CountDrop);  // half the capacity: sent (and dropped) here
  EXPECT_EQ(g_dropped.load(), 3u);
  EXPECT_EQ(Drain(ch), (std::vector<int>{0, 1, 2, 3}));
  SendBatched(ch, 103, &CountDrop);
  scope.Flush();
  EXPECT_EQ(Drain(ch), (std::vector<int>{103}));
  EXPECT_EQ(g_dropped.load(), 3u);
}

// A slow consumer that does make room keeps every value.
TEST_F(BatchTest, SlowConsumerLosesNothing) {
  Chan<int> ch(2);
  constexpr int kValues = 2000;
  std::vector<int> got;
  std::thread reader([&] {
    while (auto v = ch.Recv()) got.push_back(*v);
  });
  {
    BatchScope scope;
    for (int i = 0; i < kValues; ++i) {
      SendBatched(ch, i, &CountDrop);
      if (i % 7 == 0) scope.Flush();
    }
  }
  ch.Close();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(g_dropped.load(), 0u);
}

TEST_F(BatchTest, ClosedChannelDropsQuietly) {
  Chan<int> ch(8);
  ch.Close();
  SendBatched(ch, 1, &CountDrop);  // no scope
  {
    BatchScope scope;
    SendBatched(ch, 2, &CountDrop);
    EXPECT_NO_THROW(scope.Flush());
  }
  EXPECT_EQ(g_dropped.load(), 0u);
}

}  // namespace
}  // namespace agent::core
