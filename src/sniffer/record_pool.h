// RecordPool: fixed-size blocks on cache-line boundaries for the records
// every tracked connection has (the connection itself, its decoder).
//
// A block freed is the next one handed out, so the records of a busy table
// stay few and recently used, a record never shares a cache line with
// another, and making a connection costs a pop from a free list instead of
// a search of the allocator's bins. Blocks are carved from slabs that are
// kept: the memory follows the largest number of records alive at once
// (bounded by max-conn per sniffer), never the number made.
//
// Thread-safe: a connection may end on a worker thread. Each thread keeps
// a few free blocks of its own (at most kCacheMost per pool), so that the
// capture thread, which makes and ends most connections, takes no lock;
// blocks move to and from the shared list a batch at a time. A pool must
// outlive every thread that used it but the one destroying it. The pools
// of PoolAllocator live as long as the process (records may be freed
// during exit).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "core/mutex.h"

namespace agent::sniffer {

class RecordPool {
 public:
  static constexpr size_t kAlign = 64;
  // Free blocks a thread keeps per pool, and how many move at once between
  // its own and the shared list.
  static constexpr size_t kCacheMost = 64;
  static constexpr size_t kCacheMove = 32;

  // Blocks of at least `size` bytes (rounded up to kAlign).
  explicit RecordPool(size_t size);
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool();

  // Throws std::bad_alloc when no slab can be had.
  void* Allocate();
  // REQUIRES: p came from this pool's Allocate and is not free.
  void Free(void* p) noexcept;

  size_t block_size() const { return block_; }
  // Blocks carved so far (handed out, free, or kept by a thread).
  size_t blocks() const;

  // The process-wide pool of blocks of `size` bytes, made at first use and
  // never destroyed.
  template <size_t size>
  static RecordPool& Of() {
    static RecordPool* const pool = new RecordPool(size);
    return *pool;
  }

 private:
  friend struct RecordPoolThreadCaches;
  struct FreeBlock {
    FreeBlock* next;
  };
  // The first block of a chain on the shared list describes the chain (a
  // block has room for it: blocks are at least kAlign bytes).
  struct ChainHead {
    FreeBlock block;  // the chain's first link
    FreeBlock* tail;
    size_t n;
    ChainHead* below;  // the chain put back before this one
  };
  static_assert(sizeof(ChainHead) <= kAlign);
  void AddSlabLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PushChainLocked(FreeBlock* head, FreeBlock* tail, size_t n) noexcept
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The shared list, a stack of chains: takes back a chain of n blocks;
  // hands out the chain put back last (a slab more when there is none),
  // returning its length. Neither walks a chain: the blocks of a chain that
  // has waited are no longer in the cache, and a walk would read each.
  void PutBack(FreeBlock* head, FreeBlock* tail, size_t n) noexcept;
  size_t Take(FreeBlock** head, FreeBlock** tail);

  const size_t block_;
  const size_t perSlab_;
  mutable core::Mutex mu_;
  ChainHead* chains_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::vector<void*> slabs_ ABSL_GUARDED_BY(mu_);
};

// An allocator of single objects from the process-wide pool for their size
// (what std::allocate_shared asks for: one control block with the object);
// arrays go to the ordinary heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    static_assert(alignof(T) <= RecordPool::kAlign);
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(RecordPool::Of<sizeof(T)>().Allocate());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    RecordPool::Of<sizeof(T)>().Free(p);
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
};

}  // namespace agent::sniffer
