#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "sniffer/connection.h"

namespace agent::sniffer {

namespace {
constexpr uint64_t kFirstSlots = 256;
// Slot indices are 32-bit with kNone reserved.
constexpr uint64_t kMostSlots = uint64_t{1} << 31;
}  // namespace

std::shared_ptr<tcpConnection> MakeConnection() {
  return std::allocate_shared<tcpConnection>(PoolAllocator<tcpConnection>());
}

ConnTable::ConnTable(uint32_t max_conn) {
  uint64_t most = kFirstSlots;
  while (most < 2ull * max_conn && most < kMostSlots) most <<= 1;
  max_slots_ = most;
  // At most half full, except where the slot indices run out.
  limit_ = static_cast<uint32_t>(std::min<uint64_t>(max_conn, most - most / 8));
  if (limit_ < 1) limit_ = 1;
  Allocate(kFirstSlots);
}

ConnTable::~ConnTable() {
  Clear();
  std::free(memory_);
}

// calloc: a fresh large block is the kernel's zero pages, touched only as
// slots fill (all zero is a free slot).
void ConnTable::Allocate(uint64_t slots) {
  void* m = std::calloc(slots + 1, sizeof(Slot));
  if (m == nullptr) throw std::bad_alloc();
  memory_ = m;
  const auto at = reinterpret_cast<uintptr_t>(m);
  slots_ = reinterpret_cast<Slot*>((at + alignof(Slot) - 1) & ~uintptr_t{alignof(Slot) - 1});
  mask_ = slots - 1;
  shift_ = 64 - __builtin_ctzll(slots);
}

uint32_t ConnTable::Place(tcpConnectionKey key) const {
  uint64_t i = Home(key);
  while (slots_[i].conn != 0) i = (i + 1) & mask_;
  return static_cast<uint32_t>(i);
}

// Doubles the slot array and re-inserts every connection in LRU order.
void ConnTable::Grow() {
  Slot* old = slots_;
  void* old_memory = memory_;
  const uint32_t old_head = head_;
  const uint32_t n = size_;
  Allocate((mask_ + 1) * 2);
  head_ = kNone;
  for (uint32_t k = 0, i = old_head; k < n; k++, i = old[i].next) {
    const uint32_t j = Place(old[i].key);
    slots_[j].key = old[i].key;
    slots_[j].conn = old[i].conn;
    slots_[j].decoder = old[i].decoder;
    LinkBack(j);
  }
  std::free(old_memory);
}

uint32_t ConnTable::Insert(std::shared_ptr<tcpConnection> c) {
  if (2ull * (size_ + 1) > mask_ + 1 && mask_ + 1 < max_slots_) {
    try {
      Grow();
    } catch (const std::bad_alloc&) {
      // Keep tracking at the size reached: from now on the oldest
      // connection makes room, as at max-conn. There is room for this one:
      // growth starts while the table is half full.
      limit_ = size_ + 1;
    }
  }
  const auto hot = reinterpret_cast<uintptr_t>(c->HotLine());
  // The flags' bits are free when the owner's counts take the 16 bytes the
  // record's layout is made for (a record not from MakeConnection, or a
  // library that lays shared objects out otherwise, would lose its flags).
  if ((hot & kFlagBits) != 0) throw std::logic_error("connection record off its cache line");
  const uint32_t i = Place(c->key);
  Slot& s = slots_[i];
  s.key = c->key;
  s.conn = hot;
  s.decoder = c->handler.get();
  c->tableRef = std::move(c);
  LinkBack(i);
  size_++;
  return i;
}

std::shared_ptr<tcpConnection> ConnTable::Erase(uint32_t slot) {
  return std::move(Take(slot).conn->tableRef);
}

ConnTable::Taken ConnTable::Take(uint32_t slot) {
  const Taken taken{At(slot), slots_[slot].decoder};
  Unlink(slot);
  size_--;
  // Backward shift: a later member of the probe run moves into the hole
  // unless its home lies cyclically in (hole, j].
  uint64_t hole = slot;
  for (uint64_t j = (hole + 1) & mask_; slots_[j].conn != 0; j = (j + 1) & mask_) {
    const uint64_t home = Home(slots_[j].key);
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    Slot& from = slots_[j];
    const auto to = static_cast<uint32_t>(hole);
    slots_[to] = from;
    if (from.next == j) {
      slots_[to].prev = slots_[to].next = to;
    } else {
      slots_[from.prev].next = to;
      slots_[from.next].prev = to;
    }
    if (head_ == j) head_ = to;
    hole = j;
  }
  slots_[hole] = Slot{};
  return taken;
}

std::vector<std::shared_ptr<tcpConnection>> ConnTable::All() const {
  std::vector<std::shared_ptr<tcpConnection>> all;
  all.reserve(size_);
  for (uint64_t i = 0; i <= mask_; i++) {
    if (slots_[i].conn != 0) all.push_back(At(static_cast<uint32_t>(i))->tableRef);
  }
  return all;
}

void ConnTable::Clear() {
  // The references are released after the table is consistent again: a
  // connection's destructor may run decoder code.
  std::vector<std::shared_ptr<tcpConnection>> refs;
  refs.reserve(size_);
  for (uint64_t i = 0; i <= mask_; i++) {
    if (slots_[i].conn != 0) refs.push_back(std::move(At(static_cast<uint32_t>(i))->tableRef));
    slots_[i] = Slot{};
  }
  head_ = kNone;
  size_ = 0;
}

}  // namespace agent::sniffer
