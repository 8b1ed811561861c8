// The lexer's byte classes against the JSON grammar's own lists, over every
// byte value (they are bit tests, which a wrong shift or mask breaks quietly).

#include "es/json_scan.h"

#include <gtest/gtest.h>

#include <string_view>

namespace agent::es::detail {
namespace {

TEST(JsonByteClassTest, EveryByteAsTheGrammarSays) {
  constexpr std::string_view kSpace = " \t\n\r";
  constexpr std::string_view kNumber = "0123456789+-.eE";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(JsonSpace(c), kSpace.find(c) != std::string_view::npos) << "byte " << b;
    EXPECT_EQ(JsonNumberByte(c), kNumber.find(c) != std::string_view::npos) << "byte " << b;
  }
}

}  // namespace
}  // namespace agent::es::detail
