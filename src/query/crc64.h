// CRC-64 with the ECMA-182 polynomial in reflected form, initial value and
// final XOR all ones (the CRC-64/XZ variant; check value of "123456789" is
// 0x995DC9BBDF1939FA). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace agent::query {

inline constexpr uint64_t kCrc64EcmaReflected = 0xC96C5795D7870F42ULL;

// Continues a running CRC over more bytes. Start with Crc64Start() and finish
// with Crc64Finish(); Crc64 does all three for one text.
inline constexpr uint64_t Crc64Start() { return ~uint64_t{0}; }
uint64_t Crc64Update(uint64_t state, std::string_view bytes);
inline constexpr uint64_t Crc64Finish(uint64_t state) { return ~state; }

inline uint64_t Crc64(std::string_view bytes) {
  return Crc64Finish(Crc64Update(Crc64Start(), bytes));
}

}  // namespace agent::query
