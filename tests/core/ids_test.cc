/*
 * Checks random hex ids, MD5 digests and the 64-bit ids derived from them against fixed expected
 * values. Random output can only be tested by length, alphabet and lack of repeats, while digests
 * are turned into hex text and compared with known strings. The derived ids are then tied to those
 * same digests, so the string and byte forms must agree on equal content.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace agent::core {
namespace {

// An empty string passes, so callers check the length separately; uppercase digits fail.
bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The argument counts bytes, and each byte gives two digits: Rand(4) has 8 characters.
TEST(IdsTest, RandGivesLowerHexOfRequestedLength) {
  std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_TRUE(IsLowerHex(Rand(4)));
  EXPECT_EQ(Rand(0), "");
  // Large requests are filled completely, not just the first chunk.
  std::string big = Rand(4096);
  EXPECT_EQ(big.size(), 8192u);
  // The last 192 digits stand for 96 bytes; all zeros there would mean the tail was never filled.
  EXPECT_NE(big.substr(8000), std::string(192, '0'));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 100u);
}

// Writes the high nibble first, so byte 0xd4 becomes "d4".
std::string Hex(const std::array<uint8_t, 16>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// RFC 1321's test suite, and lengths around the padding's block boundaries
// (55 bytes fit one last block, 56 need two).
TEST(IdsTest, Md5MatchesTheReferenceDigests) {
  const std::pair<std::string, const char*> rfc[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : rfc) EXPECT_EQ(Hex(Md5(in)), want) << in;
  const std::pair<size_t, const char*> lengths[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"}, {1000, "10046f077f2082ac19676b8079f1cb1a"},
  };
  for (const auto& [n, want] : lengths) {
    std::vector<uint8_t> in(n);
    // Bytes run 3, 10, 17 and so on, wrapping at 256 (i = 37 gives 262, stored as 6), so misplaced
    // or skipped input changes the digest.
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    EXPECT_EQ(Hex(Md5(std::span<const uint8_t>(in))), want) << n << " bytes";
  }
}

// The first digest byte lands in the top bits of the id.
TEST(IdsTest, DerivedIdsAreFirstEightMd5BytesBigEndian) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e; MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(IDFromBytes({}), IDFromString(""));
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  const std::vector<uint8_t> bytes = {0, 1, 2, 255};
  EXPECT_EQ(IDFromBytes(bytes), 0x0416dab819887333ULL);
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(IDFromBytes(abc), IDFromString("abc"));
  // Embedded NUL bytes count.
  EXPECT_NE(IDFromString(std::string_view("a\0b", 3)), IDFromString("ab"));
}

}  // namespace
}  // namespace agent::core
