// CRC-64/XZ: the published check value, and the word-at-a-time update
// against a bit-at-a-time reference for every length and alignment.
#include "query/crc64.h"

#include <random>
#include <string>

#include "gtest/gtest.h"

namespace agent::query {
namespace {

uint64_t BitwiseCrc64(std::string_view s) {
  uint64_t c = ~uint64_t{0};
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64EcmaReflected : c >> 1;
  }
  return ~c;
}

TEST(Crc64Test, CheckValue) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
}

TEST(Crc64Test, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
  std::mt19937_64 rng(7);
  std::string buf(300, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len + off <= 80; ++len) {
      const std::string_view s(buf.data() + off, len);
      ASSERT_EQ(Crc64(s), BitwiseCrc64(s)) << off << "/" << len;
    }
  }
  // Split updates continue the same register.
  const std::string_view all(buf);
  for (size_t cut = 0; cut <= all.size(); cut += 37) {
    const uint64_t head = Crc64Update(Crc64Start(), all.substr(0, cut));
    EXPECT_EQ(Crc64Finish(Crc64Update(head, all.substr(cut))), BitwiseCrc64(all));
  }
}

}  // namespace
}  // namespace agent::query
