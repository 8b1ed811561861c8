#include "es/event_blocks.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

#include "core/mutex.h"

namespace agent::es {
namespace {

constexpr size_t kSmallestBlock = 1024;
constexpr size_t kBlockSizes = 6;  // kSmallestBlock << 0 .. 5
// Of the next free block, fetched ahead (see Pool::Prefetch).
constexpr size_t kPrefetchBytes = 512;
static_assert((kSmallestBlock << (kBlockSizes - 1)) + kBlockSlack == kLargestPooledBlock);

struct Pool;

// In front of every block.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) Header {
  Pool* pool;  // null: not pooled (too large, or beyond the bound)
  uint32_t size_index;
  Header* next;  // on a free or returned list
};

constexpr size_t BlockBytes(size_t i) { return (kSmallestBlock << i) + kBlockSlack; }

// The size whose blocks hold total (at most kLargestPooledBlock) bytes.
size_t SizeIndex(size_t total) {
  if (total <= kSmallestBlock + kBlockSlack) return 0;
  return static_cast<size_t>(std::bit_width((total - kBlockSlack - 1) / kSmallestBlock));
}

struct Pool {
  // Blocks freed by any thread, taken back whole by the owner.
  std::array<std::atomic<Header*>, kBlockSizes> returned{};
  // The owner's free blocks; how many pooled blocks of each size it has made
  // and not freed (free or in use), and their bytes.
  std::array<Header*, kBlockSizes> free{};
  std::array<size_t, kBlockSizes> owned{};
  size_t owned_bytes = 0;

  // The free list of size i, with the blocks returned so far.
  Header* Free(size_t i) {
    if (free[i] == nullptr && returned[i].load(std::memory_order_relaxed) != nullptr) {
      // The whole list at once, without walking it: each block on it was
      // last written by the thread that freed it, and reading one is a miss.
      free[i] = returned[i].exchange(nullptr, std::memory_order_acquire);
    }
    return free[i];
  }

  void* Allocate(size_t i) {
    if (Header* h = Free(i)) {
      Header* next = h->next;
      free[i] = next;
      if (next != nullptr) Prefetch(next, BlockBytes(i));
      return h + 1;
    }
    // At the bound, a free block of another size makes room: the sizes in
    // demand change with the traffic.
    for (size_t k = 0; k < kBlockSizes; ++k) {
      while (k != i && owned_bytes + BlockBytes(i) > kMostPooledBytes && Free(k) != nullptr) {
        Header* h = free[k];
        free[k] = h->next;
        ::operator delete(h);
        --owned[k];
        owned_bytes -= BlockBytes(k);
      }
    }
    const bool pooled = owned_bytes + BlockBytes(i) <= kMostPooledBytes;
    Header* h = static_cast<Header*>(::operator new(BlockBytes(i)));
    h->pool = pooled ? this : nullptr;
    h->size_index = static_cast<uint32_t>(i);
    if (pooled) {
      ++owned[i];
      owned_bytes += BlockBytes(i);
    }
    return h + 1;
  }

  // The next block an event will be written into, fetched for writing now
  // (the next event comes microseconds later): its first lines hold the
  // list link, the event and the start of its texts.
  static void Prefetch(const Header* h, size_t bytes) {
    const char* p = reinterpret_cast<const char*>(h);
    const size_t n = bytes < kPrefetchBytes ? bytes : kPrefetchBytes;
    for (size_t at = 0; at < n; at += 64) __builtin_prefetch(p + at, 1, 3);
  }

  // Frees every free block (the owner is ending).
  void Drain() {
    for (size_t i = 0; i < kBlockSizes; ++i) {
      Header* h = returned[i].exchange(nullptr, std::memory_order_acquire);
      for (Header* list : {free[i], h}) {
        while (list != nullptr) {
          Header* next = list->next;
          ::operator delete(list);
          --owned[i];
          owned_bytes -= BlockBytes(i);
          list = next;
        }
      }
      free[i] = nullptr;
    }
  }

  void Return(Header* h) {
    std::atomic<Header*>& list = returned[h->size_index];
    Header* head = list.load(std::memory_order_relaxed);
    do {
      h->next = head;
    } while (
        !list.compare_exchange_weak(head, h, std::memory_order_release, std::memory_order_relaxed));
  }
};

// Pools whose thread has ended (blocks of theirs may still be in use), for
// the next thread that makes events. Never freed.
struct Orphans {
  core::Mutex mu;
  std::vector<Pool*> pools ABSL_GUARDED_BY(mu);
};

Orphans& TheOrphans() {
  static Orphans* o = new Orphans;
  return *o;
}

struct Owner {
  Pool* pool = nullptr;
  Owner() {
    Orphans& o = TheOrphans();
    core::MutexLock l(o.mu);
    if (o.pools.empty()) {
      pool = new Pool;
    } else {
      pool = o.pools.back();
      o.pools.pop_back();
    }
  }
  ~Owner() {
    pool->Drain();
    Orphans& o = TheOrphans();
    core::MutexLock l(o.mu);
    o.pools.push_back(pool);
  }
};

Pool& Mine() {
  thread_local Owner owner;
  return *owner.pool;
}

}  // namespace

void* AllocateEventBlock(size_t n) {
  const size_t total = n + sizeof(Header);
  if (total > kLargestPooledBlock) {
    auto* h = static_cast<Header*>(::operator new(total));
    h->pool = nullptr;
    h->size_index = 0;
    return h + 1;
  }
  return Mine().Allocate(SizeIndex(total));
}

size_t EventBlockRoom(size_t n) {
  const size_t total = n + sizeof(Header);
  if (total > kLargestPooledBlock) return n;
  return BlockBytes(SizeIndex(total)) - sizeof(Header);
}

void FreeEventBlock(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->pool == nullptr) {
    ::operator delete(h);
    return;
  }
  h->pool->Return(h);
}

size_t OwnedEventBlockBytes() {
  const Pool& p = Mine();
  size_t bytes = 0;
  for (size_t i = 0; i < kBlockSizes; ++i) bytes += p.owned[i] * BlockBytes(i);
  return bytes;
}

}  // namespace agent::es
