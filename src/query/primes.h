// The table of primes that sizes the last-seen sketches: a bitmap over the
// odd numbers below kPrimeLimit, computed by a sieve on first use (the
// numbers follow from primality alone, so nothing is typed in). Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace agent::query {

// Bit j of word k is set when 128*k + 2*j + 1 is prime.
inline constexpr uint32_t kPrimeWords = 11704;
inline constexpr uint32_t kPrimeLimit = kPrimeWords * 128;  // 1,498,112

// The bitmap, built once.
std::span<const uint64_t> PrimeBitmap();

// Up to n primes in increasing order, the first being the smallest prime at
// or above start (2 for a start of 2 or less); fewer when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint64_t start, int n);

}  // namespace agent::query
