/*
 * Sieves the odd numbers below kPrimeLimit into a packed bitmap once, then lists primes by walking
 * it upward.
 */
#include "query/primes.h"

namespace agent::query {
namespace {

std::vector<uint64_t> Sieve() {
  // Odd numbers only: index i stands for 2*i + 1.
  constexpr uint32_t kOdds = kPrimeLimit / 2;
  std::vector<bool> composite(kOdds, false);
  composite[0] = true;  // 1
  for (uint64_t p = 3; p * p < kPrimeLimit; p += 2) {
    if (composite[p / 2]) continue;
    // Smaller multiples of p have a smaller factor and are already marked; the step of 2 * p skips
    // even ones. For p = 3 this marks 9, 15, 21 at indexes 4, 7, 10.
    for (uint64_t m = p * p; m < kPrimeLimit; m += 2 * p) composite[m / 2] = true;
  }
  std::vector<uint64_t> words(kPrimeWords, 0);
  for (uint32_t i = 0; i < kOdds; ++i) {
    if (!composite[i]) words[i / 64] |= uint64_t{1} << (i % 64);
  }
  return words;
}

bool OddIsPrime(std::span<const uint64_t> bits, uint64_t odd) {
  uint64_t i = odd / 2;
  return (bits[i / 64] >> (i % 64)) & 1;
}

}  // namespace

std::span<const uint64_t> PrimeBitmap() {
  // Not freed, so returned spans stay valid through static destruction.
  static const std::vector<uint64_t>* bits = new std::vector<uint64_t>(Sieve());
  return *bits;
}

std::vector<uint32_t> GetPrimesFrom(uint64_t start, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // The bitmap has no bit for 2, so it is added by hand.
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  if (start % 2 == 0) ++start;
  std::span<const uint64_t> bits = PrimeBitmap();
  for (uint64_t v = start; v < kPrimeLimit && static_cast<int>(out.size()) < n; v += 2) {
    if (OddIsPrime(bits, v)) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

}  // namespace agent::query
