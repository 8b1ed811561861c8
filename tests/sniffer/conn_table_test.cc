// The connection table against a plain reference model: look-ups,
// least-recently-used order, removals that shift probe runs, and growth.
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "gtest/gtest.h"
#include "sniffer/connection.h"
#include "sniffer/record_pool.h"

namespace agent::sniffer {
namespace {

std::shared_ptr<tcpConnection> Conn(tcpConnectionKey key) {
  auto c = MakeConnection();
  c->key = key;
  return c;
}

// Random inserts, look-ups, refreshes and removals on a small key space
// (so that probe runs collide and removals shift them), checked step by
// step against a map and a list in LRU order. The table starts small and
// must grow through several doublings without losing entries or order.
TEST(ConnTableTest, BehavesLikeAnLruMapThroughGrowthAndRemovals) {
  for (uint32_t max_conn : {1u, 3u, 64u, 5000u}) {
    SCOPED_TRACE("max_conn " + std::to_string(max_conn));
    ConnTable t(max_conn);
    std::map<tcpConnectionKey, tcpConnection*> model;
    std::list<tcpConnectionKey> lru;  // front: least recently used
    std::mt19937_64 rng(max_conn);
    const uint64_t keys = 3ull * max_conn + 7;
    auto touch = [&](tcpConnectionKey k) {
      lru.remove(k);
      lru.push_back(k);
    };
    for (int step = 0; step < 40000; step++) {
      // Keys alike in their low bits, as clients of one subnet are.
      const tcpConnectionKey k = (rng() % keys) << 16 | 9200;
      const uint32_t slot = t.Find(k);
      auto it = model.find(k);
      ASSERT_EQ(slot != ConnTable::kNone, it != model.end()) << "step " << step;
      if (slot != ConnTable::kNone) {
        ASSERT_EQ(t.At(slot), it->second);
        if (rng() % 3 == 0) {
          std::shared_ptr<tcpConnection> c = t.Erase(slot);
          ASSERT_EQ(c.get(), it->second);
          model.erase(it);
          lru.remove(k);
        } else {
          t.Touch(slot);
          touch(k);
        }
      } else {
        if (t.Full()) {
          ASSERT_FALSE(lru.empty());
          const uint32_t oldest = t.Oldest();
          ASSERT_EQ(t.At(oldest)->key, lru.front()) << "step " << step;
          t.Erase(oldest);
          model.erase(lru.front());
          lru.pop_front();
        }
        auto c = Conn(k);
        model[k] = c.get();
        lru.push_back(k);
        const uint32_t at = t.Insert(std::move(c));
        ASSERT_EQ(t.At(at)->key, k);
      }
      ASSERT_EQ(t.size(), model.size());
      ASSERT_LE(t.size(), max_conn);
    }
    // The whole order, oldest first, by evicting everything.
    while (!lru.empty()) {
      ASSERT_EQ(t.At(t.Oldest())->key, lru.front());
      t.Erase(t.Oldest());
      lru.pop_front();
    }
    EXPECT_EQ(t.size(), 0u);
  }
}

TEST(ConnTableTest, AllAndClearHandBackEveryReference) {
  ConnTable t(100);
  std::vector<std::weak_ptr<tcpConnection>> weak;
  for (uint64_t k = 1; k <= 50; k++) {
    auto c = Conn(k << 16);
    weak.push_back(c);
    t.Insert(std::move(c));
  }
  EXPECT_EQ(t.All().size(), 50u);
  t.Clear();
  EXPECT_EQ(t.size(), 0u);
  for (const auto& w : weak) EXPECT_TRUE(w.expired());
  EXPECT_EQ(t.Find(7ull << 16), ConnTable::kNone);
}

// Memory follows use: the largest max-conn allocates a few slots at first,
// and the slot array stays between two and four slots per connection.
TEST(ConnTableTest, StartsSmallAndGrowsWithUse) {
  for (uint32_t max_conn : {100'000'000u, 4'294'967'294u}) {
    ConnTable t(max_conn);
    EXPECT_LE(t.capacity(), 256u);
    for (uint64_t k = 1; k <= 5000; k++) t.Insert(Conn(k << 16 | 80));
    EXPECT_GE(t.capacity(), 2u * 5000);
    EXPECT_LE(t.capacity(), 4u * 5000);
    EXPECT_FALSE(t.Full());
    for (uint64_t k = 1; k <= 5000; k++) ASSERT_NE(t.Find(k << 16 | 80), ConnTable::kNone);
  }
}

// Blocks on cache-line boundaries that never overlap; a freed block is the
// next one handed out; churn at a steady number of live records adds no
// memory, so the pool follows the largest number alive at once.
TEST(RecordPoolTest, ReusesFreedBlocksAndGrowsOnlyWithThePeak) {
  RecordPool pool(200);
  EXPECT_EQ(pool.block_size(), 256u);
  std::vector<char*> live;
  for (int i = 0; i < 1000; i++) live.push_back(static_cast<char*>(pool.Allocate()));
  std::vector<char*> sorted = live;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); i++) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(sorted[i]) % RecordPool::kAlign, 0u);
    if (i > 0) {
      ASSERT_GE(sorted[i] - sorted[i - 1], 256);
    }
  }
  for (char* p : live) std::memset(p, 0xAB, 256);  // all of each block is usable
  const size_t peak = pool.blocks();
  EXPECT_GE(peak, 1000u);
  std::mt19937 rng(7);
  for (int step = 0; step < 100000; step++) {
    const size_t i = rng() % live.size();
    pool.Free(live[i]);
    char* again = static_cast<char*>(pool.Allocate());
    ASSERT_EQ(again, live[i]);
    live[i] = again;
  }
  EXPECT_EQ(pool.blocks(), peak);
  for (char* p : live) pool.Free(p);
  EXPECT_EQ(pool.blocks(), peak);
}

// Blocks made on one thread and freed on another (a connection ending on a
// worker): the freeing thread keeps only a few, so the pool does not grow
// with the number of blocks passed over, and what a thread kept returns to
// the pool when it ends.
TEST(RecordPoolTest, BlocksFreedOnAnotherThreadComeBack) {
  RecordPool pool(256);
  core::Chan<void*> to_free(100);
  std::thread freer([&] {
    while (std::optional<void*> p = to_free.Recv()) pool.Free(*p);
  });
  for (int i = 0; i < 20000; i++) to_free.Send(pool.Allocate());
  to_free.Close();
  freer.join();
  // At most the channel's hundred, the two threads' own and a slab apart.
  const size_t per_slab = 64 * 1024 / 256;
  EXPECT_LE(pool.blocks(), 2 * per_slab);
  const size_t carved = pool.blocks();
  std::vector<void*> live;
  for (size_t i = 0; i < 150; i++) live.push_back(pool.Allocate());
  EXPECT_EQ(pool.blocks(), carved);  // the freer's blocks came back
  for (void* p : live) pool.Free(p);
}

// The table's records come from the pool in blocks of three cache lines
// with the shared owner's counts, the fields every packet reads in the third
// (the table keeps flags in its address's low bits), and a freed record is
// the next one made.
TEST(RecordPoolTest, ConnectionsComeFromThePoolWithTheirHotFieldsInOneLine) {
  std::shared_ptr<tcpConnection> c = MakeConnection();
  const auto record = reinterpret_cast<uintptr_t>(c.get());
  const auto hot = reinterpret_cast<uintptr_t>(c->HotLine());
  EXPECT_EQ(hot % RecordPool::kAlign, 0u);
  EXPECT_EQ(hot - record, tcpConnection::kHot);
  EXPECT_LE(reinterpret_cast<uintptr_t>(&c->synTs + 1) - hot, RecordPool::kAlign);
  // The counts and the cold fields take the two lines before.
  EXPECT_EQ((record - 16) % RecordPool::kAlign, 0u);
  c.reset();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(MakeConnection().get()), record);  // reused at once
}

}  // namespace
}  // namespace agent::sniffer
