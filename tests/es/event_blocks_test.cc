// Event blocks: freed on any thread, reused by the thread that made them,
// within their bound, and safe when their thread ends first.
#include "es/event_blocks.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace agent::es {
namespace {

// Frees the blocks on another thread, as a consumer of events does.
void FreeElsewhere(const std::vector<void*>& blocks) {
  std::thread([&] {
    for (void* p : blocks) FreeEventBlock(p);
  }).join();
}

// Allocates k blocks of n bytes, writing all of each.
std::vector<void*> Make(size_t k, size_t n) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < k; ++i) {
    blocks.push_back(AllocateEventBlock(n));
    std::memset(blocks.back(), 0xab, n);
  }
  return blocks;
}

size_t Common(const std::vector<void*>& a, const std::vector<void*>& b) {
  const std::set<void*> in_a(a.begin(), a.end());
  size_t n = 0;
  for (void* p : b) n += in_a.count(p);
  return n;
}

TEST(EventBlocksTest, BlocksFreedElsewhereComeBackToTheirThread) {
  // Of each size twice as many blocks as a pool owns: the second round takes
  // the pooled blocks of the first (all but the few other users of the
  // thread's pool hold); the rest come from the heap and go back to it. Each
  // size finds the bound taken by the free blocks of the size before, which
  // make room for it.
  for (size_t n : {size_t{100}, size_t{1500}, size_t{9000}, size_t{30000}}) {
    SCOPED_TRACE(n);
    size_t block = 1024 + kBlockSlack;
    while (block < n + 64) block = 2 * (block - kBlockSlack) + kBlockSlack;
    const size_t keeps = PooledBlocks(block);
    const std::vector<void*> first = Make(2 * keeps, n);
    FreeElsewhere(first);
    const std::vector<void*> second = Make(2 * keeps, n);
    EXPECT_GE(Common(first, second), keeps - keeps / 32);
    FreeElsewhere(second);
    EXPECT_LE(OwnedEventBlockBytes(), kMostPooledBytes);
  }
  // Beyond the pooled sizes blocks come from operator new and go back to it.
  FreeElsewhere(Make(3, 100000));
}

TEST(EventBlocksTest, BlocksOutliveTheThreadThatMadeThem) {
  std::vector<void*> blocks;
  std::thread([&] { blocks = Make(64, 2000); }).join();
  // Its pool now belongs to no thread; the blocks still go back to it, and
  // the next thread that makes events takes the pool and uses them.
  for (void* p : blocks) FreeEventBlock(p);
  size_t reused = 0;
  std::thread([&] {
    const std::vector<void*> mine = Make(64, 2000);
    reused = Common(blocks, mine);
    for (void* p : mine) FreeEventBlock(p);
  }).join();
  EXPECT_GT(reused, 0u);
}

}  // namespace
}  // namespace agent::es
