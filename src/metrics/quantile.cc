#include "metrics/quantile.h"

#include <algorithm>
#include <bit>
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

// The digit counts of every pass in one read of the keys; with the number
// of passes fixed (kPasses > 0) the inner loop unrolls.
template <int kPasses>
void CountDigits(const uint64_t* keys, size_t n, const int* shifts, uint32_t (*counts)[256],
                 int passes = kPasses) {
  const int p_end = kPasses > 0 ? kPasses : passes;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = keys[i];
    for (int p = 0; p < p_end; ++p) ++counts[p][(key >> shifts[p]) & 0xff];
  }
}

}  // namespace

// A least-significant-byte radix sort that makes passes only over the bytes
// in which the values differ, after the low bits they all share. Durations
// in nanoseconds are whole numbers (from microsecond time stamps): those are
// sorted as integers, where a buffer of 500 spans about three bytes (as
// doubles the exponent adds one or two more), whereas a comparison sort makes
// about nine compares a value, each a branch the processor cannot predict.
void SortValues(std::vector<double>* values) {
  const size_t n = values->size();
  if (n < kRadixMin) {
    std::sort(values->begin(), values->end());
    return;
  }
  double* const v = values->data();
  // Whole numbers from +0 up to 2^53 convert to integers and back exactly
  // and order as their integers do (-0 is left to the general path, which
  // keeps its sign).
  bool whole = true;
  for (size_t i = 0; i < n; ++i) {
    const double d = v[i];
    // Signed conversions: one instruction each way (these values fit).
    if (std::signbit(d) || !(d < 0x1p53) || static_cast<double>(static_cast<int64_t>(d)) != d) {
      whole = false;
      break;
    }
  }
  thread_local std::vector<uint64_t> keys, spare;
  keys.resize(n);
  spare.resize(n);
  uint64_t* k = keys.data();
  uint64_t all = ~uint64_t{0}, any = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key =
        whole ? static_cast<uint64_t>(static_cast<int64_t>(v[i])) : OrderedBits(v[i]);
    k[i] = key;
    all &= key;
    any |= key;
  }
  // Bits every value has alike order nothing: start at the lowest one that
  // differs and count only the bytes above it that differ.
  const uint64_t differ = all ^ any;
  if (differ == 0) return;  // all the same value
  const int low = std::countr_zero(differ);
  int shifts[8];
  int passes = 0;
  for (int b = low; b < 64; b += 8) {
    if (((differ >> b) & 0xff) != 0) shifts[passes++] = b;
  }
  uint32_t counts[8][256];
  std::memset(counts, 0, sizeof counts[0] * static_cast<size_t>(passes));
  switch (passes) {
    case 1:
      CountDigits<1>(k, n, shifts, counts);
      break;
    case 2:
      CountDigits<2>(k, n, shifts, counts);
      break;
    case 3:
      CountDigits<3>(k, n, shifts, counts);
      break;
    case 4:
      CountDigits<4>(k, n, shifts, counts);
      break;
    default:
      CountDigits<0>(k, n, shifts, counts, passes);
  }
  uint64_t* from = k;
  uint64_t* to = spare.data();
  for (int p = 0; p < passes; ++p) {
    uint32_t* c = counts[p];
    uint32_t at = 0;
    for (int d = 0; d < 256; ++d) {
      const uint32_t here = c[d];
      c[d] = at;
      at += here;
    }
    const int shift = shifts[p];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = from[i];
      to[c[(key >> shift) & 0xff]++] = key;
    }
    std::swap(from, to);
  }
  if (whole) {
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int64_t>(from[i]));
  } else {
    for (size_t i = 0; i < n; ++i) v[i] = FromOrderedBits(from[i]);
  }
}

Stream NewTargeted(std::vector<double> quantiles) { return Stream(std::move(quantiles)); }

// The buffer grows as values arrive rather than being reserved up front:
// family metrics keep one stream per family, most families see a handful of
// queries a second, and 500 reserved entries (12 KB) each would make memory
// follow the number of families instead of the traffic.
Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

double Stream::Invariant(double r) const {
  constexpr double kNone = std::numeric_limits<double>::max();
  // Family metrics track one target: called once per merged value and per
  // summary entry compressed, the loop and its bookkeeping cost more than
  // the arithmetic. Same expressions, so the same roundings.
  if (targets_.size() == 1) {
    const double q = targets_[0];
    const double f = q * n_ <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    return f < kNone ? f : kNone;
  }
  double m = kNone;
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
  // Merged into this thread's scratch and copied back, so that a flush
  // allocates only when the summary outgrows its own capacity.
  thread_local Samples scratch;
  scratch.resize(l_.size() + batch.size());
  Sample* out = scratch.data();
  const Sample* in = l_.data();
  const Sample* const end = in + l_.size();
  double r = 0;
  for (const double v : batch) {
    while (in != end && in->Value <= v) {
      r += in->Width;
      *out++ = *in++;
    }
    if (in != end) {
      *out++ = Sample{v, 1, std::floor(Invariant(r)) - 1};
    } else {
      *out++ = Sample{v, 1, 0};
    }
    n_ += 1;
    r += 1;
  }
  out = std::copy(in, end, out);
  l_.assign(scratch.data(), out);
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  // Walk from the top down, folding each entry into the one above it while
  // the invariant allows. The kept entries fill l_ from the top down in
  // place (the slot written is always above the one read); the one being
  // folded into stays in a local until the next is kept.
  size_t kept = l_.size() - 1;
  Sample x = l_[kept];
  double r = n_ - 1 - x.Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      l_[kept--] = x;
      x = c;
    }
    r -= c.Width;
  }
  l_[kept] = x;
  l_.erase(l_.begin(), l_.begin() + static_cast<ptrdiff_t>(kept));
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
