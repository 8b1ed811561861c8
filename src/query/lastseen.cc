/*
 * Builds and runs two sketches that map a key to one cell in each of several rows. SketchModuli
 * picks the row lengths, and NewSketch lays the rows end to end in a single zeroed array. A write
 * overwrites the key's cell in every row, so a cell holding 0 counts as empty and proves the key
 * was not recorded there. The lastseen32p variant also packs a key fingerprint into each cell and
 * tracks the range of values written.
 */
#include "query/lastseen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "query/primes.h"

namespace agent::query {
namespace {

template <typename Cell>
std::string RowsString(const std::array<uint32_t, kSketchRows>& mod,
                       const std::array<Cell*, kSketchRows>& row) {
  std::string out;
  for (int i = 0; i < kSketchRows; ++i) {
    std::vector<Cell> cells(row[i], row[i] + mod[i]);
    out += core::Sprintf("Modulus %d: %v\n", mod[i], cells);
  }
  return out;
}

}  // namespace

absl::StatusOr<std::array<uint32_t, kSketchRows>> SketchModuli(int64_t capacity) {
  capacity = std::max<int64_t>(capacity, 0);
  if (capacity > int64_t{kPrimeLimit}) {
    // Far beyond the table; spares the arithmetic on huge values. The table
    // itself decides the exact limit below.
    return absl::InvalidArgumentError("NewSketch unsupported size");
  }
  // Rows get at least 10/7 cells per unit of capacity, so that many keys fill at most about 70% of
  // a row. Capacity 100 gives 142.86, rounded up to 143, and the first row length is 149.
  auto start = static_cast<uint64_t>(std::ceil(static_cast<double>(capacity * 10) / 7.0));
  std::vector<uint32_t> primes = GetPrimesFrom(start, kSketchRows);
  if (primes.size() < kSketchRows) return absl::InvalidArgumentError("NewSketch unsupported size");
  std::array<uint32_t, kSketchRows> mod{};
  std::copy(primes.begin(), primes.end(), mod.begin());
  return mod;
}

namespace lastseen32 {

absl::StatusOr<Sketch> NewSketch(int64_t capacity) {
  auto mod = SketchModuli(capacity);
  if (!mod.ok()) return mod.status();
  auto rows = std::make_shared<Sketch::Rows>();
  rows->mod = *mod;
  for (int i = 0; i < kSketchRows; ++i) rows->fast[i] = detail::FastMod(rows->mod[i]);
  size_t total = 0;
  for (uint32_t m : rows->mod) total += m;
  rows->cells = core::ZeroedArray<uint32_t>(total);
  // The row pointers point into cells, so they are set only after the array has its final size.
  size_t off = 0;
  for (int i = 0; i < kSketchRows; ++i) {
    rows->row[i] = rows->cells.data() + off;
    off += rows->mod[i];
  }
  return Sketch(std::move(rows));
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t min = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t v = rows_->row[i][rows_->fast[i].Mod(key)];
    if (v == 0) return 0;
    // Other keys may have overwritten some cells with later values, so the smallest is closest to
    // the key's own.
    min = std::min(min, v);
  }
  return min;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool all_set = true;
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& c = rows_->row[i][rows_->fast[i].Mod(key)];
    // An empty cell does not end the loop, since every row must receive the value.
    if (c == 0) all_set = false;
    c = value;
  }
  return all_set;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t min = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& c = rows_->row[i][rows_->fast[i].Mod(key)];
    min = std::min(min, c);
    c = value;
  }
  return min;
}

void Sketch::Reset() { std::fill(rows_->cells.begin(), rows_->cells.end(), 0); }

std::string Sketch::String() const { return RowsString(rows_->mod, rows_->row); }

}  // namespace lastseen32

namespace lastseen32p {

absl::StatusOr<Sketch> NewSketch(int64_t capacity) {
  auto mod = SketchModuli(capacity);
  if (!mod.ok()) return mod.status();
  auto s = std::make_shared<Sketch::State>();
  s->mod = *mod;
  for (int i = 0; i < kSketchRows; ++i) s->fast[i] = detail::FastMod(s->mod[i]);
  size_t total = 0;
  for (uint32_t m : s->mod) total += m;
  s->cells = core::ZeroedArray<uint64_t>(total);
  size_t off = 0;
  for (int i = 0; i < kSketchRows; ++i) {
    s->row[i] = s->cells.data() + off;
    off += s->mod[i];
  }
  // Turns the first row length back into a capacity: 149 gives 1052 / 10 = 105.
  s->capacity = (s->mod[0] * 7 + 9) / 10;
  return Sketch(std::move(s));
}

Sketch::Result Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  State& s = *s_;
  // firstValue 0 marks a sketch without writes. Raising values to at least 1 keeps a written cell
  // non-zero even when the fingerprint is 0.
  if (s.firstValue == 0) {
    if (value == 0) value = 1;
    s.firstValue = value;
    s.lastValue = value;
  } else if (value < s.lastValue) {
    value = s.lastValue;
  } else {
    s.lastValue = value;
  }
  const uint64_t fp = key & 0xffffffffu;
  // Value in the high half, fingerprint in the low: key 2 with value 5 gives 0x500000002.
  const uint64_t cell = (uint64_t{value} << 32) | fp;
  SeenCertainty certainty = MaybeSeen;
  uint32_t result = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kSketchRows; ++i) {
    uint64_t& c = s.row[i][s.fast[i].Mod(key)];
    // An empty cell settles the answer as NotSeen with 0, even after a match. Otherwise the first
    // matching fingerprint fixes the value, replacing the minimum gathered from foreign cells.
    // Later rows are still written.
    if (certainty != NotSeen) {
      if (c == 0) {
        certainty = NotSeen;
        result = 0;
      } else if (certainty == MaybeSeen) {
        if ((c & 0xffffffffu) == fp) {
          certainty = Seen;
          result = static_cast<uint32_t>(c >> 32);
        } else {
          result = std::min(result, static_cast<uint32_t>(c >> 32));
        }
      }
    }
    c = cell;
  }
  // Uncertain keys raise only the upper count: 10 NotSeen and 3 MaybeSeen answers give 10 and 13.
  if (certainty == NotSeen) {
    ++s.usedLower;
    ++s.usedUpper;
  } else if (certainty == MaybeSeen) {
    ++s.usedUpper;
  }
  return {result, certainty};
}

void Sketch::Reset() {
  std::fill(s_->cells.begin(), s_->cells.end(), 0);
  // Clearing firstValue lets the next write start a new, possibly lower, value sequence.
  s_->usedLower = s_->usedUpper = s_->firstValue = s_->lastValue = 0;
}

std::string Sketch::String() const { return RowsString(s_->mod, s_->row); }

}  // namespace lastseen32p
}  // namespace agent::query
