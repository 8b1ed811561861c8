#include "query/crc64.h"

#include <array>
#include <bit>
#include <cstring>

namespace agent::query {
namespace {

using Table = std::array<std::array<uint64_t, 256>, 8>;

// Slicing-by-8: table k gives the effect of a byte followed by k zero bytes,
// so eight bytes fold into the register with eight independent look-ups
// instead of a chain of eight dependent ones.
constexpr Table MakeTables() {
  Table t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64EcmaReflected : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}

constexpr Table kTables = MakeTables();

}  // namespace

uint64_t Crc64Update(uint64_t state, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      state ^= w;
      state = kTables[7][state & 0xff] ^ kTables[6][(state >> 8) & 0xff] ^
              kTables[5][(state >> 16) & 0xff] ^ kTables[4][(state >> 24) & 0xff] ^
              kTables[3][(state >> 32) & 0xff] ^ kTables[2][(state >> 40) & 0xff] ^
              kTables[1][(state >> 48) & 0xff] ^ kTables[0][state >> 56];
      p += 8;
      n -= 8;
    }
  }
  for (; n > 0; --n, ++p) state = kTables[0][(state ^ *p) & 0xff] ^ (state >> 8);
  return state;
}

}  // namespace agent::query
