#include "query/crc64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint64_t TableUpdate(uint64_t state, const unsigned char* p, size_t n) {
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

#if defined(__x86_64__)
// Carry-less multiplication (PCLMULQDQ) folds 16 bytes at a time, four
// lanes of them in parallel, into a 16-byte remainder with the same CRC; the
// tables finish that and the last few bytes. A 128-bit block B followed by
// D bits of message is worth B * x^D mod P there: with B's first eight bytes
// (its higher terms, the CRC being reflected) as lo and the others as hi, that
// is lo * x^(D+63) + hi * x^(D-1) in this bit order, whence the constants:
// bit-reflected x^(D+63) mod P and x^(D-1) mod P, for D = 128 and 512.
constexpr uint64_t kFold128Lo = 0xe05dd497ca393ae4ULL;  // x^191
constexpr uint64_t kFold128Hi = 0xdabe95afc7875f40ULL;  // x^127
constexpr uint64_t kFold512Lo = 0x6ae3efbb9dd441f3ULL;  // x^575
constexpr uint64_t kFold512Hi = 0x081f6054a7842df4ULL;  // x^511

[[gnu::target("pclmul,sse2")]] inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

[[gnu::target("pclmul,sse2")]] uint64_t ClmulUpdate(uint64_t state, const unsigned char* p,
                                                    size_t n) {
  // REQUIRES: n >= 32.
  auto load = [](const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  };
  const __m128i k128 =
      _mm_set_epi64x(static_cast<int64_t>(kFold128Hi), static_cast<int64_t>(kFold128Lo));
  // The register joins the message: it is XORed into the first eight bytes.
  const __m128i init = _mm_set_epi64x(0, static_cast<int64_t>(state));
  __m128i x;
  if (n >= 64) {
    const __m128i k512 =
        _mm_set_epi64x(static_cast<int64_t>(kFold512Hi), static_cast<int64_t>(kFold512Lo));
    __m128i x0 = _mm_xor_si128(load(p), init), x1 = load(p + 16), x2 = load(p + 32),
            x3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
      x0 = _mm_xor_si128(Fold(x0, k512), load(p));
      x1 = _mm_xor_si128(Fold(x1, k512), load(p + 16));
      x2 = _mm_xor_si128(Fold(x2, k512), load(p + 32));
      x3 = _mm_xor_si128(Fold(x3, k512), load(p + 48));
    }
    x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
  } else {
    x = _mm_xor_si128(load(p), init);
    p += 16;
    n -= 16;
  }
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(Fold(x, k128), load(p));
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return TableUpdate(TableUpdate(0, rest, sizeof rest), p, n);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
}
#endif

}  // namespace

uint64_t Crc64Update(uint64_t state, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  // Below 32 bytes folding saves nothing.
  if (bytes.size() >= 32 && HaveClmul()) return ClmulUpdate(state, p, bytes.size());
#endif
  return TableUpdate(state, p, bytes.size());
}

}  // namespace agent::query
