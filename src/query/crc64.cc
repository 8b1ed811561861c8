#include "query/crc64.h"

#include <array>

namespace agent::query {
namespace {

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64EcmaReflected : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

}  // namespace

uint64_t Crc64Update(uint64_t state, std::string_view bytes) {
  for (unsigned char b : bytes) state = kTable[(state ^ b) & 0xff] ^ (state >> 8);
  return state;
}

}  // namespace agent::query
