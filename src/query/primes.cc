#include "query/primes.h"

#include <cstddef>

namespace agent::query {
namespace {

// Trial division: the few primes the sketches ask for once at start-up cost
// microseconds this way, where a sieve of the whole range cost milliseconds
// of every start.
bool IsOddPrime(uint64_t v) {
  if (v < 3) return false;
  for (uint64_t d = 3; d * d <= v; d += 2) {
    if (v % d == 0) return false;
  }
  return true;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t start, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  if (start % 2 == 0) ++start;
  for (uint64_t v = start; v < kPrimeLimit && static_cast<int>(out.size()) < n; v += 2) {
    if (IsOddPrime(v)) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

}  // namespace agent::query
