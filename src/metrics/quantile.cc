#include "metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace agent::metrics::quantile {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// A double's bits made to order as unsigned integers the way the values
// order: a positive value gets its sign bit set, a negative one every bit
// flipped (so that a larger magnitude comes first).
uint64_t OrderedBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u & kSignBit) != 0 ? ~u : u | kSignBit;
}

double FromOrderedBits(uint64_t k) {
  const uint64_t u = (k & kSignBit) != 0 ? k & ~kSignBit : ~k;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Below this many values a comparison sort is cheaper than the radix
// sort's counting.
constexpr size_t kRadixMin = 96;

}  // namespace

// A least-significant-byte radix sort of the ordered bits that skips the
// bytes all values share. Durations in nanoseconds are whole numbers (from
// microsecond time stamps), so their low mantissa bytes are all zero and a
// buffer of 500 takes four or five passes, where a comparison sort makes
// about nine compares a value, each a branch the processor cannot predict.
void SortValues(std::vector<double>* values) {
  const size_t n = values->size();
  if (n < kRadixMin) {
    std::sort(values->begin(), values->end());
    return;
  }
  thread_local std::vector<uint64_t> keys, spare;
  keys.resize(n);
  spare.resize(n);
  uint64_t all = ~uint64_t{0}, any = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = OrderedBits((*values)[i]);
    keys[i] = k;
    all &= k;
    any |= k;
  }
  // The bytes in which some values differ; only they need a pass.
  int varying[8];
  int passes = 0;
  for (int b = 0; b < 8; ++b) {
    if ((((all ^ any) >> (8 * b)) & 0xff) != 0) varying[passes++] = b;
  }
  uint32_t counts[8][256];
  std::memset(counts, 0, sizeof counts[0] * static_cast<size_t>(passes));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = keys[i];
    for (int p = 0; p < passes; ++p) ++counts[p][(k >> (8 * varying[p])) & 0xff];
  }
  for (int p = 0; p < passes; ++p) {
    uint32_t* c = counts[p];
    uint32_t at = 0;
    for (int d = 0; d < 256; ++d) {
      const uint32_t here = c[d];
      c[d] = at;
      at += here;
    }
    const int shift = 8 * varying[p];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = keys[i];
      spare[c[(k >> shift) & 0xff]++] = k;
    }
    keys.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) (*values)[i] = FromOrderedBits(keys[i]);
}

Stream NewTargeted(std::vector<double> quantiles) { return Stream(std::move(quantiles)); }

// The buffer grows as values arrive rather than being reserved up front:
// family metrics keep one stream per family, most families see a handful of
// queries a second, and 500 reserved entries (12 KB) each would make memory
// follow the number of families instead of the traffic.
Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f;
    if (q * n_ <= r) {
      f = 2 * epsilon_ * r / q;
    } else {
      f = 2 * epsilon_ * (n_ - r) / (1 - q);
    }
    m = std::min(m, f);
  }
  return m;
}

void Stream::SortBuffer() {
  if (!sorted_) {
    SortValues(&b_);
    sorted_ = true;
  }
}

void Stream::Flush() {
  SortBuffer();
  Merge(b_);
  b_.clear();
}

void Stream::FlushAndCompress() {
  Flush();
  Compress();
}

void Stream::Merge(const std::vector<double>& batch) {
  // One linear pass: the position in l and the rank r carry over from one
  // batch sample to the next because the batch is sorted. The rank must
  // count the batch samples already inserted as well: leaving them out
  // understates the rank of every later sample, so its delta comes out
  // from the wrong part of the invariant and queries land far too low.
  Samples out;
  out.reserve(l_.size() + batch.size());
  size_t i = 0;
  double r = 0;
  for (const double v : batch) {
    while (i < l_.size() && l_[i].Value <= v) {
      r += l_[i].Width;
      out.push_back(l_[i]);
      ++i;
    }
    if (i < l_.size()) {
      out.push_back(Sample{v, 1, std::floor(Invariant(r)) - 1});
    } else {
      out.push_back(Sample{v, 1, 0});
    }
    n_ += 1;
    r += 1;
  }
  out.insert(out.end(), l_.begin() + static_cast<ptrdiff_t>(i), l_.end());
  l_.swap(out);
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  // Walk from the top down, folding each entry into the one above it while
  // the invariant allows; the kept entries collect in reverse order.
  Samples kept;
  kept.reserve(l_.size());
  kept.push_back(l_.back());
  double r = n_ - 1 - l_.back().Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample& c = l_[k];
    Sample& x = kept.back();
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      kept.push_back(c);
    }
    r -= c.Width;
  }
  std::reverse(kept.begin(), kept.end());
  l_.swap(kept);
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    SortBuffer();
    // Clamp so that odd q (negative, above 1, NaN) cannot index outside.
    double pos = std::floor(static_cast<double>(b_.size()) * q);
    size_t i = 0;
    if (pos > 0) i = pos >= static_cast<double>(b_.size()) ? b_.size() : static_cast<size_t>(pos);
    if (i > 0) --i;
    return b_[i];
  }
  // Compress after this flush too: entries just merged below the target
  // carry the large deltas the invariant allows there, and left in place
  // they end the walk below at the first entry.
  Flush();
  Compress();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  // r is the rank of p (its width included) when c is tested: c's highest
  // possible rank is r + c.Width + c.Delta.
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t k = 1; k < l_.size(); ++k) {
    const Sample& c = l_[k];
    r += p->Width;
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
}

}  // namespace agent::metrics::quantile
