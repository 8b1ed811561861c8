// Identifiers: random hexadecimal ids from the OS's cryptographic source, and
// 64-bit ids derived from text or bytes with MD5. Thread-safe; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace agent::core {

// MD5 digest of the bytes.
std::array<uint8_t, 16> Md5(std::span<const uint8_t> data);
std::array<uint8_t, 16> Md5(std::string_view data);

// n random bytes as lower-case hexadecimal (2n characters). Should the random
// source fail, the bytes it did not deliver stay zero: callers use these ids as
// labels, and an id of zeros is better than no event at all.
std::string Rand(size_t n = 16);

// The first 8 bytes of the MD5 digest, read big-endian.
uint64_t IDFromBytes(std::span<const uint8_t> bytes);
uint64_t IDFromString(std::string_view text);

}  // namespace agent::core
