/*
 * Checks random ids for length, alphabet and distinctness, and derived ids against fixed MD5
 * values, so a change in how they are computed shows up.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace agent::core {
namespace {

// An empty string passes, so the length has to be checked separately.
bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(IdsTest, RandGivesLowerHexOfRequestedLength) {
  std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  // The argument counts bytes, each written as two hex digits: 4 gives 8 characters, and the
  // default 32 characters stand for 16 bytes.
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_TRUE(IsLowerHex(Rand(4)));
  EXPECT_EQ(Rand(0), "");
  // Large requests are filled completely, not just the first chunk.
  std::string big = Rand(4096);
  EXPECT_EQ(big.size(), 8192u);
  // The last 192 of 8192 digits would be zeros if the tail stayed unfilled.
  EXPECT_NE(big.substr(8000), std::string(192, '0'));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 100u);
}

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
