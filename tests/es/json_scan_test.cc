// The lexer's byte classes against the JSON grammar's own lists, over every
// byte value (they are bit tests, which a wrong shift or mask breaks quietly),
// skipping containers, numbers read from answers, and the cleaning of names
// taken from the wire.

#include "es/json_scan.h"

#include <gtest/gtest.h>

#include <string>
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

// A skipped container ends at its own closing bracket: brackets inside its
// strings (escaped quotes too) do not count, nesting does, and wherever a
// bracket or quote falls in the sixteen-byte blocks read.
TEST(JsonLexerTest, SkipContainerFindsItsEnd) {
  struct Case {
    std::string inner;  // the value of "k", skipped
    JsonTok want;
  } cases[] = {
      {"[]", JsonTok::kEndArray},
      {"{}", JsonTok::kEndObject},
      {R"([1,"]",{"b":"}"},[[]]])", JsonTok::kEndArray},
      {R"({"s":"a\"]}\\","t":[{"u":"[[["}]})", JsonTok::kEndObject},
      {"[" + std::string(40, ' ') + R"("x",)" + std::string(17, '1') + "]", JsonTok::kEndArray},
      {"{\"" + std::string(15, 'a') + "\":{\"" + std::string(16, 'b') + "\":[]}}",
       JsonTok::kEndObject},
      {R"([1,2})", JsonTok::kError},         // closed by the other kind
      {R"([{"a":1]])", JsonTok::kEndArray},  // mismatches inside are not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    const std::string doc = R"({"k":)" + c.inner + R"(,"after":1})";
    JsonLexer lx(doc);
    ASSERT_EQ(lx.Next(), JsonTok::kBeginObject);
    ASSERT_EQ(lx.Next(), JsonTok::kKey);
    const JsonTok open = lx.Next();
    ASSERT_TRUE(open == JsonTok::kBeginArray || open == JsonTok::kBeginObject);
    EXPECT_EQ(lx.SkipContainer(), c.want);
    if (c.want == JsonTok::kError) continue;
    EXPECT_EQ(lx.depth(), 1);
    ASSERT_EQ(lx.Next(), JsonTok::kKey);
    EXPECT_EQ(lx.text(), "after");
    // Every cut of the document inside the container is a cut.
    for (size_t n = 6; n < 5 + c.inner.size(); ++n) {
      JsonLexer cut(std::string_view(doc).substr(0, n));
      cut.Next();
      cut.Next();
      cut.Next();
      EXPECT_EQ(cut.SkipContainer(), JsonTok::kCut) << n;
    }
  }
}

TEST(JsonUintTest, LeadingIntegerPartSaturating) {
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    std::string_view in;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"1873", 1873},
      {"12.5", 12},
      {"1e5", 1},
      {"-3", 0},
      {"1234567890123456789", 1234567890123456789ULL},    // 19 digits
      {"12345678901234567890", 12345678901234567890ULL},  // 20, below the maximum
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},
      {"99999999999999999999999", kMax},
      {"00000000000000000000042", 42},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonUint(c.in), c.want) << c.in;
}

TEST(SanitizeUtf8Test, BadBytesBecomeQuestionMarksWhereverTheyStand) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"tab\there", "tab?here"},
      {"del\x7f", "del?"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone lead \xc3", "lone lead ?"},
      {"stray \x80 continuation", "stray ? continuation"},
      {"overlong \xc0\xaf \xe0\x80\x80", "overlong ?? ???"},
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {"past U+10FFFF \xf4\x90\x80\x80 \xf5", "past U+10FFFF ???? ?"},
  };
  // Each case after padding that puts it in the first block, across a block
  // boundary, in the last partial block and in the tail of a long text.
  for (size_t pad : {0, 3, 13, 16, 20, 29, 40}) {
    for (const Case& c : cases) {
      const std::string prefix(pad, 'a');
      std::string s = prefix + std::string(c.in);
      SanitizeUtf8(&s);
      EXPECT_EQ(s, prefix + std::string(c.want)) << "pad " << pad << ": " << c.in;
    }
  }
}

}  // namespace
}  // namespace agent::es::detail
