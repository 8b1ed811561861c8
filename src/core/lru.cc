#include "core/lru.h"

namespace agent::core {

// The map grows with the set (it allocates a node per value anyway); sizing
// it for the capacity up front cost the start-up a table of zeros.
Lru::Lru(List::IdxType capacity) : list_(capacity) {}

std::pair<uint64_t, PushStatus> Lru::Push(uint64_t v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushStatus::kMoved};
  }
  List::ForceResult r = list_.ForceBack(v);
  PushStatus status = PushStatus::kAdded;
  uint64_t evicted = 0;
  if (r.evicted_idx != List::kNoIdx) {
    // Otherwise the map would still offer a slot for a value the list has dropped.
    known_.erase(r.evicted);
    evicted = r.evicted;
    status = PushStatus::kEvicted;
  }
  known_[v] = r.idx;
  return {evicted, status};
}

bool Lru::Refresh(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  // The slot is read before erase invalidates the iterator.
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string Lru::String() const {
  std::string out;
  if (list_.IsEmpty()) return out;
  List::IdxType back = list_.Back();
  List::IdxType idx = back;
  // The walk starts at its own end mark, so the test must come after the first step.
  do {
    if (!out.empty()) out += ' ';
    out += std::to_string(list_.Get(idx));
    idx = list_.Prev(idx);
  } while (idx != back);
  return out;
}

}  // namespace agent::core
