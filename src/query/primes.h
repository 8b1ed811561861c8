// The primes that size the last-seen sketches, below kPrimeLimit, found by
// primality alone (nothing is typed in). Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace agent::query {

inline constexpr uint32_t kPrimeLimit = 1'498'112;

// Up to n primes in increasing order, the first being the smallest prime at
// or above start (2 for a start of 2 or less); fewer when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint64_t start, int n);

}  // namespace agent::query
