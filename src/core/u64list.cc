#include "core/u64list.h"

#include "core/fault.h"

namespace agent::core {
namespace {

List::IdxType CheckedCapacity(List::IdxType capacity) {
  // kNoIdx is the "no slot" mark, so it cannot be a slot index either.
  if (capacity == 0 || capacity == List::kNoIdx) throw Fault("invalid list capacity");
  return capacity;
}

}  // namespace

List::List(IdxType capacity) : capacity_(CheckedCapacity(capacity)) {
  node_.reserve(capacity_);
  freelist_.reserve(capacity_);
}

void List::Init() {
  node_.clear();
  freelist_.clear();
  first_idx_ = kNoIdx;
  length_ = 0;
}

void List::LinkBack(IdxType idx) {
  Node& n = node_[idx];
  if (first_idx_ == kNoIdx) {
    // A lone element is its own neighbour on both sides, so later links need no end-of-list case.
    n.prev = idx;
    n.next = idx;
    first_idx_ = idx;
    return;
  }
  // The back sits just before the front on the circle.
  IdxType back = node_[first_idx_].prev;
  n.prev = back;
  n.next = first_idx_;
  node_[back].next = idx;
  node_[first_idx_].prev = idx;
}

void List::Unlink(IdxType idx) {
  Node& n = node_[idx];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

List::IdxType List::PushBack(ElemType v) {
  if (IsFull()) throw Fault("PushBack on a full list");
  IdxType idx;
  if (!freelist_.empty()) {
    idx = freelist_.back();
    freelist_.pop_back();
  } else {
    idx = static_cast<IdxType>(node_.size());
    node_.emplace_back();  // within the reserved capacity: no reallocation
  }
  ++length_;
  node_[idx].val = v;
  LinkBack(idx);
  return idx;
}

List::ForceResult List::ForceBack(ElemType v) {
  if (!IsFull()) return ForceResult{PushBack(v), kNoIdx, 0};
  IdxType front = first_idx_;
  // Remove leaves the front's slot on top of the free stack and PushBack takes it again, so here
  // idx equals evicted_idx.
  ElemType old = Remove(front);
  return ForceResult{PushBack(v), front, old};
}

void List::MoveToBack(IdxType idx) {
  if (!Contains(idx)) throw Fault("MoveToBack with invalid idx");
  if (idx == node_[first_idx_].prev) return;  // already the back
  if (idx == first_idx_) {
    // Turning the circle one step makes the old front the back.
    first_idx_ = node_[idx].next;
    return;
  }
  Unlink(idx);
  LinkBack(idx);
}

List::ElemType List::Get(IdxType idx) const {
  if (!Contains(idx)) throw Fault("Get with invalid idx");
  return node_[idx].val;
}

List::ElemType List::Remove(IdxType idx) {
  if (IsEmpty() || !Contains(idx)) throw Fault("Remove and item not present");
  --length_;
  freelist_.push_back(idx);  // within the reserved capacity
  Node& n = node_[idx];
  if (length_ == 0) {
    first_idx_ = kNoIdx;
  } else {
    if (idx == first_idx_) first_idx_ = n.next;
    Unlink(idx);
  }
  n.next = kNoIdx;
  return n.val;
}

}  // namespace agent::core
