/*
 * Checks a fixed-capacity list of 64-bit values kept in order of use. The tests change a fresh Lru
 * through Push, Refresh and Evict, then read the order back from String, newest first. Push
 * returns a pair: the value it displaced, or 0, and a status saying which case occurred.
 */
#include "core/lru.h"

#include <gtest/gtest.h>

#include "core/fault.h"

namespace agent::core {
namespace {

TEST(LruTest, EvictsLeastRecentlyUsedWhenFull) {
  Lru lru(2);
  EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t{0}, PushStatus::kAdded));
  EXPECT_EQ(lru.Push(2), std::make_pair(uint64_t{0}, PushStatus::kAdded));
  EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t{0}, PushStatus::kMoved));
  // The second Push(1) made 2 the oldest entry, so 2 goes although it was added after 1.
  EXPECT_EQ(lru.Push(3), std::make_pair(uint64_t{2}, PushStatus::kEvicted));
  EXPECT_EQ(lru.String(), "3 1");
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_EQ(lru.Cap(), 2u);
  EXPECT_EQ(static_cast<int>(PushStatus::kEvicted), 2);
  // 2 is really gone: pushing it again evicts the oldest (1).
  EXPECT_EQ(lru.Push(2), std::make_pair(uint64_t{1}, PushStatus::kEvicted));
  EXPECT_EQ(lru.String(), "2 3");
}

TEST(LruTest, RefreshAndEvict) {
  Lru lru(3);
  EXPECT_EQ(lru.String(), "");
  lru.Push(10);
  lru.Push(20);
  lru.Push(30);
  EXPECT_TRUE(lru.Refresh(10));
  EXPECT_FALSE(lru.Refresh(99));
  EXPECT_EQ(lru.String(), "10 30 20");
  EXPECT_TRUE(lru.Evict(30));
  EXPECT_FALSE(lru.Evict(30));
  EXPECT_EQ(lru.String(), "10 20");
  EXPECT_EQ(lru.Len(), 2u);
  // Room again: no eviction.
  EXPECT_EQ(lru.Push(40).second, PushStatus::kAdded);
  // Push(40) filled the third slot, giving 40 10 20, so 20 is now last and gets displaced.
  EXPECT_EQ(lru.Push(50), std::make_pair(uint64_t{20}, PushStatus::kEvicted));
  EXPECT_EQ(lru.String(), "50 40 10");
  EXPECT_TRUE(lru.Evict(10));
  EXPECT_TRUE(lru.Evict(40));
  EXPECT_TRUE(lru.Evict(50));
  EXPECT_EQ(lru.String(), "");
  EXPECT_EQ(lru.Len(), 0u);
}

TEST(LruTest, ZeroAndLargeValues) {
  Lru lru(1);
  EXPECT_EQ(lru.Push(0).second, PushStatus::kAdded);
  EXPECT_EQ(lru.Push(0).second, PushStatus::kMoved);
  // Here 0 is a real evicted value; only the status tells it from the 0 that means nothing was
  // displaced.
  EXPECT_EQ(lru.Push(UINT64_MAX), std::make_pair(uint64_t{0}, PushStatus::kEvicted));
  EXPECT_EQ(lru.String(), "18446744073709551615");
  EXPECT_THROW(Lru(0), Fault);
}

}  // namespace
}  // namespace agent::core
