// Lru: a fixed-capacity set of 64-bit values with least-recently-used eviction,
// built from a List and a map from value to slot. Every value in the map is in
// the list and the other way round.
// Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/u64list.h"

namespace agent::core {

// Outcome of Lru::Push.
enum class PushStatus : uint8_t {
  kAdded = 0,    // the value was added
  kMoved = 1,    // the value was present and became the most recent
  kEvicted = 2,  // the value was added and the oldest one evicted to make room
};

class Lru {
 public:
  // Throws Fault "invalid list capacity" for capacity 0.
  explicit Lru(List::IdxType capacity);

  // Adds v (or refreshes it); returns the evicted value (0 unless kEvicted).
  std::pair<uint64_t, PushStatus> Push(uint64_t v);
  // Makes a known value the most recent; false when v is not in the set.
  bool Refresh(uint64_t v);
  // Removes a known value; false when v is not in the set.
  bool Evict(uint64_t v);

  size_t Len() const { return list_.Len(); }
  size_t Cap() const { return list_.Cap(); }
  // The values in decimal, most recent first, separated by single blanks.
  std::string String() const;

 private:
  List list_;
  std::unordered_map<uint64_t, List::IdxType> known_;
};

}  // namespace agent::core
