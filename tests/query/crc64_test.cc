// CRC-64/XZ: the published check value, and the word-at-a-time update
// against a bit-at-a-time reference for every length and alignment.
#include "query/crc64.h"

#include <random>
#include <string>

#include "gtest/gtest.h"

namespace agent::query {
namespace {

uint64_t BitwiseUpdate(uint64_t c, std::string_view s) {
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64EcmaReflected : c >> 1;
  }
  return c;
}

uint64_t BitwiseCrc64(std::string_view s) { return ~BitwiseUpdate(~uint64_t{0}, s); }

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

// Long texts take the folding path (from 32 bytes, four lanes from 64):
// every length around its block boundaries, from any register.
TEST(Crc64Test, LongTextsMatchTheReferenceAtEveryLength) {
  std::mt19937_64 rng(11);
  std::string buf(1200, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  for (size_t len = 0; len <= buf.size(); len += len < 300 ? 1 : 61) {
    const std::string_view s(buf.data() + len % 7, std::min(len, buf.size() - len % 7));
    ASSERT_EQ(Crc64(s), BitwiseCrc64(s)) << s.size();
  }
  for (int i = 0; i < 200; ++i) {
    const uint64_t state = rng();
    const std::string_view s(buf.data() + i, 32 + rng() % 400);
    ASSERT_EQ(Crc64Update(state, s), BitwiseUpdate(state, s)) << s.size();
  }
}

}  // namespace
}  // namespace agent::query
