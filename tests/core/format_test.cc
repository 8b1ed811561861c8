/*
 * Pins the exact text that Sprintf and its relatives give for numbers, strings, booleans,
 * durations, containers, statuses and types with their own text methods. Most tests walk a table
 * of inputs and expected results, so a new case is usually one more row. EXPECT_EQ lets a loop go
 * on after a mismatch, and SCOPED_TRACE names the row that failed. Quoting is covered for both
 * strings and single runes, and the printable-rune test is checked separately at the edges of its
 * ranges. Wrong arguments are part of the contract too: they leave a marker in the text.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/printable.h"

namespace agent::core {
namespace {

// Expected texts in these tables were produced by Go's fmt package, whose
// verbs, flags and default forms the agent's messages are written in.

constexpr double kInf = std::numeric_limits<double>::infinity();
// std::nan is not guaranteed to be a constant expression, unlike infinity(), so this is const and
// not constexpr.
const double kNaN = std::nan("");

TEST(FormatTest, Integers) {
  struct Row {
    const char* format;
    long long v;
    const char* want;
  };
  // The sign counts toward the width: %016x of -1 is a minus and 15 digits. Zero padding gives way
  // to a precision, so %08.3d of 7 is five spaces and 007, and to left alignment, so %-08d pads
  // with spaces on the right. The smallest value is written as a subtraction because
  // 9223372036854775808 does not fit in long long.
  const Row rows[] = {
      {"%d", 0LL, "0"},
      {"%d", -42LL, "-42"},
      {"%d", -9223372036854775807LL - 1, "-9223372036854775808"},
      {"%d", 9223372036854775807LL, "9223372036854775807"},
      {"%5d", 42LL, "   42"},
      {"%-5d|", 42LL, "42   |"},
      {"%05d", -42LL, "-0042"},
      {"%+d", 42LL, "+42"},
      {"% d", 42LL, " 42"},
      {"%x", 255LL, "ff"},
      {"%X", 255LL, "FF"},
      {"%x", -255LL, "-ff"},
      {"%#x", 255LL, "0xff"},
      {"%016x", 305441741LL, "000000001234abcd"},
      {"%016x", -1LL, "-000000000000001"},
      {"%o", 8LL, "10"},
      {"%#o", 8LL, "010"},
      {"%b", 5LL, "101"},
      {"%c", 65LL, "A"},
      {"%c", 19990LL,
       "\xE4"
       "\xB8"
       "\x96"
       ""},
      {"%q", 65LL, "'A'"},
      {"%q", 39LL, "'\\''"},
      {"%v", -7LL, "-7"},
      {"%.3d", 7LL, "007"},
      {"%8.3d", -7LL, "    -007"},
      {"%08.3d", 7LL, "     007"},
      {"%-08d|", 7LL, "7       |"},
      {"%3d", 12345LL, "12345"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    // int64_t may be long, which is a different type from long long even at the same size, so the
    // cast fixes the argument type under test.
    EXPECT_EQ(Sprintf(r.format, static_cast<int64_t>(r.v)), r.want);
  }
  struct URow {
    const char* format;
    unsigned long long v;
    const char* want;
  };
  // Values above the signed range must stay unsigned: the first row has all 64 bits set and would
  // read as -1 if it were treated as int64_t.
  const URow urows[] = {
      {"%d", 18446744073709551615ULL, "18446744073709551615"},
      {"%016x", 16045690984503098046ULL, "deadbeefcafebabe"},
      {"%016x", 255ULL, "00000000000000ff"},
      {"%v", 7ULL, "7"},
      {"%x", 0ULL, "0"},
  };
  for (const URow& r : urows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(Sprintf(r.format, static_cast<uint64_t>(r.v)), r.want);
  }
  // Narrow types print as numbers, not characters.
  EXPECT_EQ(Sprintf("%d %v %d", int8_t{-5}, uint8_t{200}, uint16_t{65535}), "-5 200 65535");
  EXPECT_EQ(Sprintf("%d", 'A'), "65");
}

TEST(FormatTest, Floats) {
  struct Row {
    const char* format;
    double v;
    const char* want;
  };
  // With %v, decimal exponents from -4 to 5 print plainly and others in exponent form: 0.0001 and
  // 999999 stay, 1e-05 and 1e+06 switch. A fixed precision rounds the stored binary value and
  // sends exact ties to the even digit. So 0.25 gives 0.2 and 2.5 gives 2, while 0.35 gives 0.3
  // and 2.675 gives 2.67 because both are stored slightly below what is written. Negative zero
  // keeps its sign, and positive infinity shows a plus even without the flag.
  const Row rows[] = {
      {"%v", 1e+06, "1e+06"},
      {"%v", 1.234567e+06, "1.234567e+06"},
      {"%v", 123456, "123456"},
      {"%v", 1e-05, "1e-05"},
      {"%v", 0.0001, "0.0001"},
      {"%v", 0.3, "0.3"},
      {"%v", 100, "100"},
      {"%v", 0, "0"},
      {"%v", -0.0, "-0"},
      {"%v", 1e+21, "1e+21"},
      {"%v", 1e+20, "1e+20"},
      {"%v", 1.23456789e+08, "1.23456789e+08"},
      {"%v", 1.2345e-05, "1.2345e-05"},
      {"%v", -2.5, "-2.5"},
      {"%v", kNaN, "NaN"},
      {"%v", kInf, "+Inf"},
      {"%v", -kInf, "-Inf"},
      {"%v", 5e-324, "5e-324"},
      {"%v", 1.7976931348623157e+308, "1.7976931348623157e+308"},
      {"%.2f", 3.14159, "3.14"},
      {"%0.2f", 2.675, "2.67"},
      {"%.1f", 0.25, "0.2"},
      {"%.1f", 0.35, "0.3"},
      {"%.0f", 0.5, "0"},
      {"%.0f", 1.5, "2"},
      {"%.0f", 2.5, "2"},
      {"%f", 0.3333333333333333, "0.333333"},
      {"%8.3f", -3.14159, "  -3.142"},
      {"%-8.2f|", 1.5, "1.50    |"},
      {"%08.2f", -1.5, "-0001.50"},
      {"%+.2f", 1.5, "+1.50"},
      {"% .2f", 1.5, " 1.50"},
      {"%e", 1.234567e+06, "1.234567e+06"},
      {"%.2e", 0, "0.00e+00"},
      {"%E", 1e-07, "1.000000E-07"},
      {"%g", 1e+06, "1e+06"},
      {"%g", 100000, "100000"},
      {"%.3g", 1.234567e+06, "1.23e+06"},
      {"%.3g", 0.0001234, "0.000123"},
      {"%G", 1e-07, "1E-07"},
      {"%5.1f", kNaN, "  NaN"},
      {"%f", kInf, "+Inf"},
      {"%+v", kInf, "+Inf"},
      {"%.2f", 1e+15, "1000000000000000.00"},
      {"%.2f", -0.001, "-0.00"},
      {"%.2f", 1.23456789e+07, "12345678.90"},
      {"%v", 1, "1"},
      {"%v", 3e-05, "3e-05"},
      {"%v", 999999, "999999"},
      {"%v", 9.999999e+06, "9.999999e+06"},
      {"%6.2f", 99.999, "100.00"},
  };
  for (const Row& r : rows) {
    // The value is in the trace as well because many rows share the same format.
    SCOPED_TRACE(testing::Message() << r.format << " " << r.v);
    EXPECT_EQ(Sprintf(r.format, r.v), r.want);
  }
  EXPECT_EQ(FormatFloat(1e6, 'g', -1), "1e+06");
  EXPECT_EQ(FormatFloat(1234567, 'g', -1), "1.234567e+06");
  // Precision -1 asks for the fewest digits that still identify the value. With 'f' there is no
  // switch to an exponent, so 1e21 is written out as a 1 and 21 zeros.
  EXPECT_EQ(FormatFloat(2.5, 'f', -1), "2.5");
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(1e-7, 'f', -1), "0.0000001");
  EXPECT_EQ(FormatFloat(1234.5, 'e', -1), "1.2345e+03");
  EXPECT_EQ(Sprintf("%v", 1.5f), "1.5");
}

TEST(FormatTest, Texts) {
  struct Row {
    const char* format;
    const char* v;
    const char* want;
  };
  const Row rows[] = {
      {"%s", "hello", "hello"},
      {"%q", "hello", "\"hello\""},
      {"%q", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"%q", "tab\there\nnl", "\"tab\\there\\nnl\""},
      {"%q",
       "\x01"
       "\x7F"
       "",
       "\"\\x01\\x7f\""},
      {"%q",
       "caf\xC3"
       "\xA9"
       " \xE4"
       "\xB8"
       "\x96"
       "",
       "\"caf\xC3"
       "\xA9"
       " \xE4"
       "\xB8"
       "\x96"
       "\""},
      {"%q",
       "\xFF"
       "\xFE"
       "",
       "\"\\xff\\xfe\""},
      {"%q",
       "\xC2"
       "\xA0"
       "\xC2"
       "\xAD"
       "\xE2"
       "\x80"
       "\xA8"
       "\xEF"
       "\xBB"
       "\xBF"
       "",
       "\"\\u00a0\\u00ad\\u2028\\ufeff\""},
      {"%q",
       "\x07"
       "\x08"
       "\x0C"
       "\x0D"
       "\x0B"
       "",
       "\"\\a\\b\\f\\r\\v\""},
      {"%q", "", "\"\""},
      {"%v", "x y", "x y"},
      {"%10s|", "abc", "       abc|"},
      {"%-10s|", "abc", "abc       |"},
      {"%-27s|", "log-max-size", "log-max-size               |"},
      {"%.2s", "abcdef", "ab"},
      {"%.2s",
       "\xC3"
       "\xA9"
       "\xC3"
       "\xA9"
       "\xC3"
       "\xA9"
       "",
       "\xC3"
       "\xA9"
       "\xC3"
       "\xA9"
       ""},
      {"%5s|",
       "\xC3"
       "\xA9"
       "",
       "    \xC3"
       "\xA9"
       "|"},
      {"%x", "hi", "6869"},
      {"%X", "hi", "6869"},
      {"%#v", "a\"b", "\"a\\\"b\""},
      {"%8q|", "a", "     \"a\"|"},
      {"%-8q|", "a", "\"a\"     |"},
      {"%s", "100%", "100%"},
      {"%q",
       "\xF0"
       "\x9F"
       "\x98"
       "\x80"
       "",
       "\"\xF0"
       "\x9F"
       "\x98"
       "\x80"
       "\""},
      {"%q",
       "\xED"
       "\xA0"
       "\x80"
       "",
       "\"\\xed\\xa0\\x80\""},
      {"%q",
       "\xC0"
       "\xAF"
       "",
       "\"\\xc0\\xaf\""},
      {"%q",
       "\xC2"
       "\x85"
       "",
       "\"\\u0085\""},
      {"%q",
       "\xE2"
       "\x80"
       "\x8B"
       "",
       "\"\\u200b\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    // Building the string from a char pointer stops at the first NUL, so text with an embedded NUL
    // is tested after the loop with an explicit length. Quote makes the failing row recognizable,
    // since many share %q.
    EXPECT_EQ(Sprintf(r.format, std::string(r.v)), r.want) << Quote(r.v);
  }
  // Runes that do not print, beyond the Basic Multilingual Plane, and quotes
  // of the other kind.
  EXPECT_EQ(Sprintf("%q", std::string("\xF3\xA0\x80\x81")), "\"\\U000e0001\"");
  EXPECT_EQ(Sprintf("%q", std::string("\xF3\xB0\x80\x80x")), "\"\\U000f0000x\"");
  EXPECT_EQ(Sprintf("%q", std::string("\xE2\x80\xA9")), "\"\\u2029\"");
  EXPECT_EQ(Sprintf("%q", std::string("a\xCC\x80")), "\"a\xCC\x80\"");  // combining mark prints
  EXPECT_EQ(Sprintf("%q", std::string("'")), "\"'\"");
  // Embedded NUL bytes are part of the text.
  EXPECT_EQ(Sprintf("%q", std::string("a\0b", 3)), "\"a\\x00b\"");
  EXPECT_EQ(Sprintf("%s|%v", "literal", std::string_view("view")), "literal|view");
  EXPECT_EQ(Quote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(FormatTest, QuotedRunesAndCharacters) {
  struct Row {
    int64_t r;
    const char* want;
  };
  // An integer under %q is treated as a code point. Negative values, surrogates and values above
  // 0x10FFFF become U+FFFD, which is EF BF BD in UTF-8, unlike bad bytes in a string, which stay
  // visible as \x escapes. A double quote needs no escape between single quotes.
  const Row rows[] = {
      {10, "'\\n'"},
      {0, "'\\x00'"},
      {0x4E16, "'\xE4\xB8\x96'"},
      {0x1F600, "'\xF0\x9F\x98\x80'"},
      {0xE0001, "'\\U000e0001'"},
      {-1, "'\xEF\xBF\xBD'"},  // not a code point: the replacement character
      {0x110000, "'\xEF\xBF\xBD'"},
      {0xD800, "'\xEF\xBF\xBD'"},
      {0xA0, "'\\u00a0'"},
      {'"', "'\"'"},
      {0x7f, "'\\x7f'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.r);
    EXPECT_EQ(Sprintf("%q", r.r), r.want);
  }
  // %c replaces invalid code points in the same way, but adds no quotes.
  EXPECT_EQ(Sprintf("%c|%c|%c", 0x4E16, -1, 0xD800), "\xE4\xB8\x96|\xEF\xBF\xBD|\xEF\xBF\xBD");
}

TEST(FormatTest, PrintableRuneBoundaries) {
  // Several rows sit on both sides of an edge, such as 0x7E and 0x7F, or 0xE01EF and 0xE01F0, so a
  // range that is off by one fails. The ASCII space counts as printable, while the no-break space
  // 0xA0 and the ideographic space 0x3000 do not.
  const std::pair<uint32_t, bool> rows[] = {
      {0x1F, false},   {0x20, true},     {0x7E, true},      {0x7F, false},     {0x9F, false},
      {0xA0, false},   {0xA1, true},     {0xAD, false},     {0x377, true},     {0x378, false},
      {0x3000, false}, {0xFFFD, true},   {0xE000, false},   {0x30000, true},   {0xE0100, true},
      {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [r, want] : rows) EXPECT_EQ(IsPrintRune(r), want) << std::hex << r;
}

TEST(FormatTest, Bools) {
  struct Row {
    const char* format;
    bool v;
    const char* want;
  };
  const Row rows[] = {
      {"%t", true, "true"},       {"%v", true, "true"},        {"%6t|", true, "  true|"},
      {"%-6v|", true, "true  |"}, {"%t", false, "false"},      {"%v", false, "false"},
      {"%6t|", false, " false|"}, {"%-6v|", false, "false |"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(Sprintf(r.format, r.v), r.want);
  }
}

TEST(FormatTest, Durations) {
  struct Row {
    long long ns;
    const char* want;      // %v
    // %d gives the raw nanosecond count, and %8v pads to eight characters without cutting longer
    // text. The two-byte µ counts as one, so 1.5µs gets three spaces.
    const char* combined;  // "%d|%s|%8v|"
  };
  // Below one second a single smaller unit is used, as in 100ms. From a minute up the lower units
  // stay even when zero, as in 1h0m0s, and hours do not roll over into days, as in 25h0m0s. For
  // example, 3723.004 s is 3600 + 120 + 3.004, giving 1h2m3.004s. The smallest int64_t has its own
  // row because its magnitude does not fit in int64_t, so it cannot simply be negated.
  const Row rows[] = {
      {0LL, "0s", "0|0s|      0s|"},
      {1500000000LL, "1.5s", "1500000000|1.5s|    1.5s|"},
      {90000000000LL, "1m30s", "90000000000|1m30s|   1m30s|"},
      {3600000000000LL, "1h0m0s", "3600000000000|1h0m0s|  1h0m0s|"},
      {100000000LL, "100ms", "100000000|100ms|   100ms|"},
      {1500LL,
       "1.5\xC2"
       "\xB5"
       "s",
       "1500|1.5\xC2"
       "\xB5"
       "s|   1.5\xC2"
       "\xB5"
       "s|"},
      {10LL, "10ns", "10|10ns|    10ns|"},
      {-1500000000LL, "-1.5s", "-1500000000|-1.5s|   -1.5s|"},
      {1LL, "1ns", "1|1ns|     1ns|"},
      {999999999LL, "999.999999ms", "999999999|999.999999ms|999.999999ms|"},
      {3723004000000LL, "1h2m3.004s", "3723004000000|1h2m3.004s|1h2m3.004s|"},
      {-9223372036854775807LL - 1, "-2562047h47m16.854775808s",
       "-9223372036854775808|-2562047h47m16.854775808s|-2562047h47m16.854775808s|"},
      {9223372036854775807LL, "2562047h47m16.854775807s",
       "9223372036854775807|2562047h47m16.854775807s|2562047h47m16.854775807s|"},
      {-1LL, "-1ns", "-1|-1ns|    -1ns|"},
      {1000LL,
       "1\xC2"
       "\xB5"
       "s",
       "1000|1\xC2"
       "\xB5"
       "s|     1\xC2"
       "\xB5"
       "s|"},
      {1000000LL, "1ms", "1000000|1ms|     1ms|"},
      {3660000000000LL, "1h1m0s", "3660000000000|1h1m0s|  1h1m0s|"},
      {90000000000000LL, "25h0m0s", "90000000000000|25h0m0s| 25h0m0s|"},
      {20000000000LL, "20s", "20000000000|20s|     20s|"},
      {5500000000LL, "5.5s", "5500000000|5.5s|    5.5s|"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ns);
    std::chrono::nanoseconds d(r.ns);
    EXPECT_EQ(FormatDuration(d), r.want);
    EXPECT_EQ(Sprintf("%v", d), r.want);
    EXPECT_EQ(Sprintf("%d|%s|%8v|", d, d, d), r.combined);
  }
  // Other units convert to nanoseconds first.
  EXPECT_EQ(Sprintf("%v %v %v", std::chrono::seconds(90), std::chrono::milliseconds(1500),
                    std::chrono::hours(2)),
            "1m30s 1.5s 2h0m0s");
}

// Stands in for a user type that formats itself: %v and %s use String, while %#v uses GoString.
// The default of 1 makes Point{} print as P(1).
struct Point {
  int x = 1;
  std::string String() const { return "P(" + std::to_string(x) + ")"; }
  std::string GoString() const { return "core.Point{x:" + std::to_string(x) + "}"; }
};

TEST(FormatTest, ListsMapsErrorsAndStringers) {
  // The verb applies to each element in turn, so %x gives [1 a ff] and %q quotes every string
  // separately. An empty list still prints its brackets.
  EXPECT_EQ(Sprintf("%v|%d|%x|%q|%v|%v", std::vector<int>{1, 2, 3}, std::vector<int>{1, 2, 3},
                    std::vector<int>{1, 10, 255}, std::vector<std::string>{"a", "b c"},
                    std::vector<std::string>{"a", "b"}, std::vector<int>{}),
            "[1 2 3]|[1 2 3]|[1 a ff]|[\"a\" \"b c\"]|[a b]|[]");
  // Entries come out in key order, whatever order the initializer lists them in.
  EXPECT_EQ(Sprintf("%v|%v|%v", std::map<std::string, int>{{"b", 2}, {"a", 1}},
                    std::map<std::string, int>{}, std::map<int, std::string>{{2, "x"}, {1, "y"}}),
            "map[a:1 b:2]|map[]|map[1:y 2:x]");
  // An error prints its message alone, so two different codes give the same text, and an OK status
  // prints as <nil>.
  EXPECT_EQ(Sprintf("%v|%s|%v", absl::InternalError("boom"), absl::UnknownError("boom"),
                    absl::OkStatus()),
            "boom|boom|<nil>");
  // Width and precision also apply per element, inside the brackets. 2.345 is stored slightly
  // above its written value and gives 2.35, while 1.25 is an exact tie and goes to 1.2.
  EXPECT_EQ(Sprintf("%v|%.2f|%5.1f|", std::vector<double>{1e6, 0.5}, std::vector<double>{1, 2.345},
                    std::vector<double>{1.25}),
            "[1e+06 0.5]|[1.00 2.35]|[  1.2]|");
  EXPECT_EQ(Sprintf("%v %v",
                    std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                          std::chrono::microseconds(1500)},
                    std::map<std::string, bool>{{"x", true}}),
            "[1s 1.5ms] map[x:true]");
  EXPECT_EQ(Sprintf("%s", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v|%s|%6v|", Point{}, Point{2}, Point{3}), "P(1)|P(2)|  P(3)|");
  // A record with field names where it says how (GoString), else its text.
  EXPECT_EQ(Sprintf("%#v|%#v", Point{4}, std::vector<Point>{Point{5}}),
            "core.Point{x:4}|[core.Point{x:5}]");
  EXPECT_EQ(Sprintf("%v|%v", std::optional<int>(), std::optional<int>(4)), "<nil>|4");
}

TEST(FormatTest, ArgumentMistakesAreMarked) {
  EXPECT_EQ(Sprintf("%d %s", 1), "1 %!s(MISSING)");
  // Leftover arguments are listed with Go type names, so a double is reported as float64.
  EXPECT_EQ(Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)");
  EXPECT_EQ(Sprintf("%d%%", 50), "50%");
  // A lone percent sign consumes no argument, which is why the 1 is also reported as extra.
  EXPECT_EQ(Sprintf("%", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // Each * takes its number from the argument before the value: width 5 for 1, left-aligned width
  // 4 for 2, and precision 2 for 3.14159.
  EXPECT_EQ(Sprintf("%*d|%-*d|%.*f", 5, 1, 4, 2, 2, 3.14159), "    1|2   |3.14");
  // For a float under %v the precision counts significant digits, so 2 gives 3.1 and not 3.14.
  EXPECT_EQ(Sprintf("%6.2v|", 3.14159), "   3.1|");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(FormatTest, SprintAndSprintln) {
  // Sprint puts a space only between neighbours that are both not strings: 1 and 2 are separated,
  // but 2 and b are not. Sprintln separates all of its arguments and ends with a newline.
  EXPECT_EQ(Sprint("a", 1, 2, "b", 3.5, true, false), "a1 2b3.5 true false");
  EXPECT_EQ(Sprintln("a", 1, 2, "b", 3.5, true), "a 1 2 b 3.5 true\n");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln(), "\n");
}

}  // namespace
}  // namespace agent::core
