// Last-seen sketches: fixed-size tables that remember, for a 64-bit key, the
// latest 32-bit value (a second or a minute) written for it, in 7 rows of
// distinct prime lengths so that keys colliding in one row rarely collide in
// all. Memory never grows; collisions can only make an answer more recent.
// Not synchronised: each sketch is owned by one task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/zeroed.h"

namespace agent::query {

inline constexpr int kSketchRows = 7;
// Largest capacity the prime table can size (7 primes above 10*C/7 needed).
inline constexpr int64_t kMaxSketchCapacity = 1048588;

// The row lengths of a sketch of the given capacity: the 7 consecutive primes
// from ceil(capacity*10/7); "NewSketch unsupported size" when the table has
// fewer left. A negative capacity counts as 0.
absl::StatusOr<std::array<uint32_t, kSketchRows>> SketchModuli(int64_t capacity);

namespace detail {

__extension__ typedef unsigned __int128 U128;

// a mod d by multiplication instead of a division instruction (Lemire, Kaser
// and Kurz, "Faster remainder by direct computation", 2019); exact for every
// 64-bit a and every d >= 2. Seven remainders per sketch operation made the
// divisions the larger part of a lookup.
class FastMod {
 public:
  FastMod() = default;
  explicit FastMod(uint64_t d) : m_(~U128{0} / d + 1), d_(d) {}
  uint64_t Mod(uint64_t a) const {
    const U128 low = m_ * a;
    const U128 bottom = ((low & ~uint64_t{0}) * d_) >> 64;
    const U128 top = (low >> 64) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  U128 m_ = 0;
  uint64_t d_ = 2;
};

}  // namespace detail

namespace lastseen32 {

// Copies share the cells (the sketch refers to its rows).
class Sketch {
 public:
  // REQUIRES: the cell of each row is key mod the row's length.
  uint32_t Lookup(uint64_t key) const;
  // Writes value into the key's cells; true when all 7 held a value before.
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the 7 previous values; writes value into all of them.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  // "Modulus %d: %v\n" per row.
  std::string String() const;
  const std::array<uint32_t, kSketchRows>& Moduli() const { return rows_->mod; }

 private:
  friend absl::StatusOr<Sketch> NewSketch(int64_t capacity);
  struct Rows {
    std::array<uint32_t, kSketchRows> mod;
    std::array<detail::FastMod, kSketchRows> fast;
    std::array<uint32_t*, kSketchRows> row;
    core::ZeroedArray<uint32_t> cells;  // untouched until used
  };
  explicit Sketch(std::shared_ptr<Rows> rows) : rows_(std::move(rows)) {}
  std::shared_ptr<Rows> rows_;
};

absl::StatusOr<Sketch> NewSketch(int64_t capacity);

}  // namespace lastseen32

namespace lastseen32p {

// How sure a "seen" answer is.
enum SeenCertainty : uint8_t {
  NotSeen = 0,    // some row had an empty cell
  MaybeSeen = 1,  // no cell carried the key's fingerprint
  Seen = 2,       // a cell carried the key's fingerprint
};

// As lastseen32, with the low 32 bits of the writing key kept beside each
// value as a fingerprint. Copies share the cells and the counters.
class Sketch {
 public:
  struct Result {
    uint32_t value;
    SeenCertainty certainty;
  };
  // Values are kept non-decreasing: a value below the largest one written so
  // far is raised to it (and 0 on the very first call to 1).
  Result LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  std::string String() const;
  const std::array<uint32_t, kSketchRows>& Moduli() const { return s_->mod; }

  // (first row length * 7 + 9) / 10.
  uint32_t capacity() const { return s_->capacity; }
  // Insertions of keys that were certainly new / not certainly known.
  uint32_t usedLower() const { return s_->usedLower; }
  uint32_t usedUpper() const { return s_->usedUpper; }
  uint32_t firstValue() const { return s_->firstValue; }
  uint32_t lastValue() const { return s_->lastValue; }

 private:
  friend absl::StatusOr<Sketch> NewSketch(int64_t capacity);
  struct State {
    std::array<uint32_t, kSketchRows> mod;
    std::array<detail::FastMod, kSketchRows> fast;
    std::array<uint64_t*, kSketchRows> row;
    core::ZeroedArray<uint64_t> cells;  // untouched until used
    uint32_t capacity = 0;
    uint32_t usedLower = 0;
    uint32_t usedUpper = 0;
    uint32_t firstValue = 0;
    uint32_t lastValue = 0;
  };
  explicit Sketch(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

absl::StatusOr<Sketch> NewSketch(int64_t capacity);

}  // namespace lastseen32p
}  // namespace agent::query
