#include "sniffer/record_pool.h"

#include <algorithm>

namespace agent::sniffer {

namespace {
// A slab holds this much, or one block when blocks are larger: few enough
// slabs for a full table, small enough that a handful of connections does
// not cost much more than their records.
constexpr size_t kSlabBytes = 64 * 1024;
}  // namespace

// A thread's own free blocks, for a few pools. Only its thread touches it;
// what it holds goes back to the shared lists when the thread ends.
struct RecordPoolThreadCaches {
  struct Entry {
    RecordPool* pool = nullptr;
    RecordPool::FreeBlock* head = nullptr;
    RecordPool::FreeBlock* tail = nullptr;  // where a chain to give back ends
    size_t n = 0;
  };
  static constexpr int kPools = 4;
  Entry entries[kPools];

  ~RecordPoolThreadCaches() {
    for (Entry& e : entries) {
      if (e.pool != nullptr && e.n > 0) e.pool->PutBack(e.head, e.tail, e.n);
    }
  }
  // The entry of pool, claimed if need be; null when all are taken.
  Entry* Find(RecordPool* pool) {
    Entry* empty = nullptr;
    for (Entry& e : entries) {
      if (e.pool == pool) return &e;
      if (e.pool == nullptr && empty == nullptr) empty = &e;
    }
    if (empty != nullptr) empty->pool = pool;
    return empty;
  }
};

namespace {
thread_local RecordPoolThreadCaches t_caches;
}  // namespace

RecordPool::RecordPool(size_t size)
    : block_((std::max<size_t>(size, sizeof(FreeBlock)) + kAlign - 1) / kAlign * kAlign),
      perSlab_(std::max<size_t>(1, kSlabBytes / block_)) {}

RecordPool::~RecordPool() {
  // This thread's blocks are in the slabs; other threads must have ended.
  for (RecordPoolThreadCaches::Entry& e : t_caches.entries) {
    if (e.pool == this) e = {};
  }
  core::MutexLock l(mu_);
  for (void* s : slabs_) ::operator delete (s, std::align_val_t{kAlign});
}

void RecordPool::AddSlabLocked() {
  slabs_.reserve(slabs_.size() + 1);  // before the slab: nothing leaks if this throws
  auto* slab = static_cast<char*>(::operator new (block_* perSlab_, std::align_val_t{kAlign}));
  slabs_.push_back(slab);
  // In chains of kCacheMove, pushed last to first, so that the slab is
  // handed out in address order.
  for (size_t end = perSlab_; end > 0;) {
    const size_t begin = end > kCacheMove ? end - kCacheMove : 0;
    FreeBlock* next = nullptr;
    for (size_t i = end; i-- > begin;) {
      auto* b = reinterpret_cast<FreeBlock*>(slab + i * block_);
      b->next = next;
      next = b;
    }
    PushChainLocked(next, reinterpret_cast<FreeBlock*>(slab + (end - 1) * block_), end - begin);
    end = begin;
  }
}

void RecordPool::PushChainLocked(FreeBlock* head, FreeBlock* tail, size_t n) noexcept {
  auto* c = reinterpret_cast<ChainHead*>(head);
  c->tail = tail;
  c->n = n;
  c->below = chains_;
  chains_ = c;
}

void RecordPool::PutBack(FreeBlock* head, FreeBlock* tail, size_t n) noexcept {
  if (n == 0) return;
  core::MutexLock l(mu_);
  PushChainLocked(head, tail, n);
}

size_t RecordPool::Take(FreeBlock** head, FreeBlock** tail) {
  core::MutexLock l(mu_);
  if (chains_ == nullptr) AddSlabLocked();
  ChainHead* c = chains_;
  chains_ = c->below;
  *head = &c->block;
  *tail = c->tail;  // whose next is null: every chain ends so
  return c->n;
}

void* RecordPool::Allocate() {
  RecordPoolThreadCaches::Entry* e = t_caches.Find(this);
  if (e == nullptr) {
    // No cache of its own here: one block, the rest of its chain back.
    FreeBlock *h, *t;
    const size_t n = Take(&h, &t);
    if (n > 1) PutBack(h->next, t, n - 1);
    return h;
  }
  if (e->n == 0) e->n = Take(&e->head, &e->tail);
  FreeBlock* b = e->head;
  e->head = b->next;
  if (--e->n == 0) {
    e->tail = nullptr;
  } else {
    // The next block to hand out comes into the cache meanwhile: a block
    // that waited on a list since its record ended is no longer there.
    __builtin_prefetch(e->head, 1);
  }
  return b;
}

void RecordPool::Free(void* p) noexcept {
  if (p == nullptr) return;
  auto* b = static_cast<FreeBlock*>(p);
  RecordPoolThreadCaches::Entry* e = t_caches.Find(this);
  if (e == nullptr) {
    b->next = nullptr;
    PutBack(b, b, 1);
    return;
  }
  b->next = e->head;
  e->head = b;
  if (e->n++ == 0) e->tail = b;
  // Too many kept here (a thread that ends more connections than it
  // makes): all of them go back, without walking the chain.
  if (e->n > kCacheMost) {
    PutBack(e->head, e->tail, e->n);
    *e = RecordPoolThreadCaches::Entry{this};
  }
}

size_t RecordPool::blocks() const {
  core::MutexLock l(mu_);
  return slabs_.size() * perSlab_;
}

}  // namespace agent::sniffer
