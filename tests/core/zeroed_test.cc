// ZeroedArray: zeros at every size (heap and mapped), writable to the last
// cell, and moves hand the memory over without copying or freeing it twice.
#include "core/zeroed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace agent::core {
namespace {

TEST(ZeroedArrayTest, StartsZeroAtEverySizeAndIsWritableToTheEnd) {
  // Around the size from which the memory is mapped (64 KiB).
  for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{300001}}) {
    SCOPED_TRACE(n);
    ZeroedArray<uint64_t> a(n);
    ASSERT_EQ(a.size(), n);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](uint64_t v) { return v == 0; }));
    for (size_t i = 0; i < n; ++i) a.data()[i] = i + 1;
    if (n > 0) {
      EXPECT_EQ(a.data()[n - 1], n);
    }
  }
}

TEST(ZeroedArrayTest, MovesHandTheMemoryOver) {
  ZeroedArray<uint32_t> a(100000);
  a.data()[99999] = 7;
  uint32_t* p = a.data();
  ZeroedArray<uint32_t> b(std::move(a));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  ZeroedArray<uint32_t> c(10);
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(c.data()[99999], 7u);
}

}  // namespace
}  // namespace agent::core
