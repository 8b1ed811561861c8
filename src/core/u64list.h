// List: a fixed-capacity, doubly linked, circular list of 64-bit values kept in
// preallocated arrays and addressed by 32-bit slot indices. Every operation is
// constant-time and allocates nothing after construction. Slot indices stay
// valid until their element is removed; callers keep them as handles. Slots
// are handed out in order before freed ones are reused, so construction only
// reserves the arrays: their pages are touched as the list first fills, not
// all at start.
// Not thread-safe: the owner locks (the sniffer's table lock, the digest queue's).
#pragma once

#include <cstdint>
#include <vector>

namespace agent::core {

class List {
 public:
  using ElemType = uint64_t;
  using IdxType = uint32_t;
  // Marks "no slot": the front of an empty list, and the next link of a free slot.
  static constexpr IdxType kNoIdx = 0xFFFFFFFF;

  struct ForceResult {
    IdxType idx;          // slot of the new value
    IdxType evicted_idx;  // slot of the evicted front, kNoIdx when nothing was evicted
    ElemType evicted;     // the evicted value, 0 when nothing was evicted
  };

  // Throws Fault "invalid list capacity" for capacity 0.
  explicit List(IdxType capacity);

  // Empties the list.
  void Init();

  // Appends at the back and returns the slot.
  // REQUIRES: !IsFull() (a fault otherwise: it would write past the arrays).
  IdxType PushBack(ElemType v);
  // Appends at the back, first removing the front when the list is full.
  ForceResult ForceBack(ElemType v);
  // Makes the element the back (most recently used). Throws Fault for a slot
  // that is not in the list.
  void MoveToBack(IdxType idx);
  // Throws Fault "Get with invalid idx" for a slot that is not in the list.
  ElemType Get(IdxType idx) const;
  // Throws Fault "Remove and item not present" for a slot not in the list.
  ElemType Remove(IdxType idx);

  bool IsFull() const { return length_ == capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  IdxType SpaceLeft() const { return capacity_ - length_; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }

  // Walking the circle: the front (oldest) and the back (newest), kNoIdx when
  // empty; Next/Prev of a slot in the list (wrapping around).
  IdxType Front() const { return first_idx_; }
  IdxType Back() const { return first_idx_ == kNoIdx ? kNoIdx : node_[first_idx_].prev; }
  IdxType Next(IdxType idx) const { return node_[idx].next; }
  IdxType Prev(IdxType idx) const { return node_[idx].prev; }
  // Whether the slot currently holds an element.
  bool Contains(IdxType idx) const { return idx < node_.size() && node_[idx].next != kNoIdx; }

 private:
  struct Node {
    ElemType val = 0;
    IdxType prev = kNoIdx;
    IdxType next = kNoIdx;
  };

  // Links a free slot in as the new back.
  void LinkBack(IdxType idx);
  void Unlink(IdxType idx);

  // Slots in use or used before; capacity_ reserved, never reallocated.
  std::vector<Node> node_;
  // Slots freed by Remove, reused last in first out before a new one.
  std::vector<IdxType> freelist_;
  IdxType first_idx_ = kNoIdx;
  IdxType length_ = 0;
  const IdxType capacity_;
};

}  // namespace agent::core
