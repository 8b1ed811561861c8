#include "sniffer/record_pool.h"

#include <algorithm>

namespace agent::sniffer {

namespace {
// A slab holds this much, or one block when blocks are larger: few enough
// slabs for a full table, small enough that a handful of connections does
// not cost much more than their records.
constexpr size_t kSlabBytes = 64 * 1024;
}  // namespace

RecordPool::RecordPool(size_t size)
    : block_((std::max<size_t>(size, sizeof(FreeBlock)) + kAlign - 1) / kAlign * kAlign),
      perSlab_(std::max<size_t>(1, kSlabBytes / block_)) {}

RecordPool::~RecordPool() {
  core::MutexLock l(mu_);
  for (void* s : slabs_) ::operator delete (s, std::align_val_t{kAlign});
}

void RecordPool::AddSlabLocked() {
  slabs_.reserve(slabs_.size() + 1);  // before the slab: nothing leaks if this throws
  auto* slab = static_cast<char*>(::operator new (block_* perSlab_, std::align_val_t{kAlign}));
  slabs_.push_back(slab);
  // Pushed back to front, so the slab is handed out in address order.
  for (size_t i = perSlab_; i-- > 0;) {
    auto* b = reinterpret_cast<FreeBlock*>(slab + i * block_);
    b->next = free_;
    free_ = b;
  }
}

void* RecordPool::Allocate() {
  core::MutexLock l(mu_);
  if (free_ == nullptr) AddSlabLocked();
  FreeBlock* b = free_;
  free_ = b->next;
  return b;
}

void RecordPool::Free(void* p) noexcept {
  if (p == nullptr) return;
  auto* b = static_cast<FreeBlock*>(p);
  core::MutexLock l(mu_);
  b->next = free_;
  free_ = b;
}

size_t RecordPool::blocks() const {
  core::MutexLock l(mu_);
  return slabs_.size() * perSlab_;
}

}  // namespace agent::sniffer
