/*
 * Computes MD5 digests, folds them into 64-bit ids, and makes random hexadecimal ids. Bytes to be
 * hashed go through Md5, which feeds 64-byte blocks to Md5Block; the four-word state h carries the
 * result from one block to the next, so blocks must be processed in order. The text overloads only
 * view characters as bytes and join the same path. Rand is separate and draws on getrandom.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace agent::core {

namespace {

// MD5 (RFC 1321) here rather than from OpenSSL: the agent then needs
// libcrypto only once it talks HTTPS, and libcrypto is the costliest shared
// object to relocate at start (about 0.7 ms of CPU).
constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void Md5Block(const uint8_t* p, uint32_t h[4]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are assembled low byte first whatever the host's byte order: bytes 78 56 34 12 give
    // 0x12345678. Widening before the shift keeps the arithmetic unsigned.
    m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Must come before the rotation of a to d below, which overwrites a.
    f += a + kMd5K[i] + m[g];
    a = d;
    d = c;
    c = b;
    b += std::rotl(f, kMd5Shift[i]);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

std::array<uint8_t, 16> Md5(std::span<const uint8_t> data) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t n = data.size();
  const uint8_t* p = data.data();
  // Leaves n between 0 and 63, with p at the unhashed tail.
  for (; n >= 64; n -= 64, p += 64) Md5Block(p, h);
  // The tail, a 1 bit, zeros and the length in bits (little endian) fill one
  // or two last blocks.
  uint8_t last[128] = {};
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(last, p, n);
  last[n] = 0x80;
  // The tail needs room for 0x80 and eight length bytes: 55 + 1 + 8 = 64 still fits one block,
  // while 56 spills into a second.
  const size_t blocks = n < 56 ? 1 : 2;
  // Taken from data.size() because n now counts only the tail.
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) last[blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t b = 0; b < blocks; ++b) Md5Block(last + 64 * b, h);
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::array<uint8_t, 16> Md5(std::string_view data) {
  return Md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Rand(size_t n) {
  std::vector<uint8_t> buf(n, 0);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // received.
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // bytes not read stay zero
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> d = Md5(bytes);
  uint64_t v = 0;
  // The first digest byte ends up most significant: 01 02 03 ... becomes 0x010203...
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace agent::core
