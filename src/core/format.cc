/*
 * Turns type-erased arguments into text under printf-style verbs. FormatArgs scans the format
 * string, collects flags, width and precision into an FmtSpec and hands one argument at a time to
 * AppendArg, which picks a routine by the argument's kind. Those routines build a body (digits,
 * quoted text, hexadecimal) and pass it to Pad, which applies the width. Custom arguments call
 * back through a function pointer and may re-enter AppendArg, so nested values keep the same spec.
 * Output goes into strings the caller or the function owns, and no mutable state is shared between
 * calls.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/printable.h"

namespace agent::core {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when the fraction is zero) in front of `tail`; returns the integer part.
uint64_t FracInto(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  // Digits come off the low end, so zeros seen before the first non-zero digit are trailing zeros
  // and are dropped. With v = 1500, prec = 3 and tail "µs", the two zeros are skipped, 5 is kept,
  // tail becomes ".5µs" and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  tail.insert(0, digits);
  return v;
}

// Shortest round-trip digits of a finite positive double: digits without the
// point, and the decimal exponent of the first digit.
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double, and 64 bytes are ample for that form. For 1500.0 it writes "1.5e+03", which becomes
  // the digits "15" and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  *exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

// At least two exponent digits are written, as in C: 6 gives "e+06" and 100 gives "e+100". The
// sign is written separately, hence the absolute value.
std::string ExpText(int exp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return buf;
}

// Expects at least one digit in d. A single digit gets no point, so "1" with exponent 6 gives
// "1e+06", while "15" with exponent 3 gives "1.5e+03".
std::string ShortestE(const std::string& d, int exp) {
  std::string out(1, d[0]);
  if (d.size() > 1) out += "." + d.substr(1);
  return out + ExpText(exp);
}

std::string ShortestF(const std::string& d, int exp) {
  // The three cases place the point before, after or inside the digits. "15" with exp -2 has dp =
  // -1 and gives "0.015"; with exp 3 it has dp = 4 and gives "1500"; "125" with exp 1 has dp = 2
  // and gives "12.5".
  int dp = exp + 1;  // digits before the point
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(static_cast<size_t>(-dp), '0') + d;
  } else if (static_cast<size_t>(dp) >= d.size()) {
    out = d + std::string(static_cast<size_t>(dp) - d.size(), '0');
  } else {
    out = d.substr(0, static_cast<size_t>(dp)) + "." + d.substr(static_cast<size_t>(dp));
  }
  return out;
}

// Appends body, filled up to spec.width. The default width of -1 is below any length, so it adds
// nothing, and a body that is too long is never cut. The minus flag is tested first and therefore
// wins over zero padding.
void Pad(std::string& out, std::string_view body, const FmtSpec& spec, bool numeric) {
  int w = spec.width;
  int len = 0;
  // Width counts characters, not bytes.
  for (unsigned char c : body) len += (c & 0xC0) != 0x80;
  if (w <= len) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(w - len);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros must go between the sign and the digits: "-42" at width 6 becomes "-00042", not
    // "000-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else if (spec.zero && !numeric) {
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Takes sign and magnitude apart so that the most negative 64-bit value needs no special case. The
// order of steps matters: precision zeros come first, then the base prefix, then the sign, so
// neither prefix nor sign counts towards the precision.
std::string IntBody(bool neg, uint64_t mag, const FmtSpec& spec) {
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop body runs at least once, so that zero yields "0" and not an empty text.
  do {
    digits.insert(digits.begin(), set[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  if (spec.prec >= 0 && digits.size() < static_cast<size_t>(spec.prec)) {
    digits.insert(0, static_cast<size_t>(spec.prec) - digits.size(), '0');
  }
  if (spec.sharp) {
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (base == 8) digits.insert(0, "0");
    if (base == 2) digits.insert(0, "0b");
  }
  if (neg) return "-" + digits;
  if (spec.plus) return "+" + digits;
  if (spec.space) return " " + digits;
  return digits;
}

// UTF-8 encoding of a Unicode scalar value.
std::string EncodeRune(uint32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte carries the top bits and each following byte six more. For 0xB5 the top bits
    // are 2, giving 0xC2, and the low six are 0x35, giving 0xB5.
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | ((r >> 18) & 0x07));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// Declared here because QuoteRune needs it before its definition, which sits in the later unnamed
// namespace block; both blocks are the same namespace within this source file.
std::string QuoteWith(std::string_view s, char quote);

std::string QuoteRune(int64_t r) {
  // Not a Unicode scalar value: shown as the replacement character.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  return QuoteWith(EncodeRune(static_cast<uint32_t>(r)), '\'');
}

// Handles signed and unsigned values alike once they are split into sign and magnitude. Verbs for
// characters and floats are diverted first, and whatever is not a base verb ends up as decimal.
void AppendInt(std::string& out, bool neg, uint64_t mag, const FmtSpec& spec) {
  switch (spec.verb) {
    case 'c': {
      uint64_t r = mag;
      if (neg || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
      std::string s = EncodeRune(static_cast<uint32_t>(r));
      Pad(out, s, spec, false);
      return;
    }
    case 'q':
      Pad(out, QuoteRune(neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag)), spec,
          false);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      // A double holds 53 significant bits, so larger magnitudes may be rounded here before they
      // are printed.
      double v = static_cast<double>(mag);
      if (neg) v = -v;
      FmtArg a;
      a.kind = FmtArg::Kind::kFloat;
      a.f = v;
      AppendArg(out, a, spec);
      return;
    }
    default: {
      // The caller's spec is const, so the verb and the zero flag are adjusted in a copy. Both
      // IntBody and Pad must see that same copy.
      FmtSpec s = spec;
      if (s.verb != 'x' && s.verb != 'X' && s.verb != 'o' && s.verb != 'b') s.verb = 'd';
      // An explicit precision turns off zero padding, as in C.
      if (s.prec >= 0) s.zero = false;
      Pad(out, IntBody(neg, mag, s), s, true);
    }
  }
}

void AppendFloat(std::string& out, double v, const FmtSpec& spec) {
  char verb = spec.verb;
  if (verb == 'v' || verb == 's' || verb == 'd') verb = 'g';
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
    if (spec.verb != 'v' && v > 0 && !spec.plus) body = "+Inf";
  } else {
    int prec = spec.prec;
    // Fixed and exponent forms default to six decimals, as in C. For 'g' the precision stays at
    // -1, which makes FormatFloat choose the shortest digits.
    if (prec < 0 && (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')) prec = 6;
    char lower = static_cast<char>(verb | 0x20);
    body = FormatFloat(v, lower == 'f' ? 'f' : lower, prec);
    // FormatFloat was given the lower-case verb, so the exponent letter is raised here afterwards.
    if (verb == 'E' || verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
    // A negative body already carries its sign. Otherwise plus takes precedence over the blank
    // flag, so at most one sign character is added for Pad to find.
    if (body[0] != '-') {
      if (spec.plus) {
        body.insert(body.begin(), '+');
      } else if (spec.space) {
        body.insert(body.begin(), ' ');
      }
    }
  }
  FmtSpec s = spec;
  // Zero fill would produce texts such as "+0000Inf", so these values are padded with blanks
  // instead.
  if (std::isnan(v) || std::isinf(v)) s.zero = false;
  Pad(out, body, s, true);
}

void AppendStr(std::string& out, std::string_view v, const FmtSpec& spec) {
  switch (spec.verb) {
    case 'q':
      Pad(out, Quote(spec.prec >= 0 ? v.substr(0, static_cast<size_t>(spec.prec)) : v), spec,
          false);
      return;
    case 'x':
    case 'X': {
      const char* set = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      // Every byte gives two hexadecimal digits, leading zero included, so "hi" becomes "6869".
      for (unsigned char c : v) {
        h += set[c >> 4];
        h += set[c & 15];
      }
      Pad(out, h, spec, false);
      return;
    }
    default: {
      std::string_view body = v;
      if (spec.prec >= 0) {
        // Precision cuts characters, not bytes.
        size_t chars = 0, i = 0;
        // Each round takes one byte and then its continuation bytes, so a character is never
        // split. For "aµb" with precision 2, i goes to 1 and then to 3, which leaves "aµ".
        while (i < v.size() && chars < static_cast<size_t>(spec.prec)) {
          ++i;
          while (i < v.size() && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) ++i;
          ++chars;
        }
        body = v.substr(0, i);
      }
      // Quoting comes after the cut, so the precision counts characters of the source text and not
      // the quotes or escapes.
      if (spec.verb == 'v' && spec.sharp) {
        Pad(out, Quote(body), spec, false);
      } else {
        Pad(out, body, spec, false);
      }
    }
  }
}

// Supplies the type label that FormatArgs prints in front of each surplus argument.
const char* KindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kStr:
      return "string";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kCustom:
      return "value";
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return "value";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64_t directly would overflow. Adding 1 first keeps the negation in
  // range, and the 1 is restored in unsigned arithmetic, which gives 2^63 for that value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is chosen so that the integer part is not zero; prec is the
  // number of decimal places between nanoseconds and that unit. 1500 ns gives "1.5µs".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    u = FracInto(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = FracInto(tail, u, 9);
    // The text grows from right to left. For 90 s the tail is "s", then "30s", then "1m30s"; hours
    // are added only when minutes remain after the division. Once a larger unit appears the
    // smaller ones stay, as in "2h0m0s".
    tail.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      tail.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) tail.insert(0, std::to_string(u) + "h");
    }
    out = tail;
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (prec >= 0) {
    char spec[16];
    // Builds a C format such as "%.2f". Sixteen bytes hold even a ten-digit precision with its
    // terminator.
    std::snprintf(spec, sizeof spec, "%%.%d%c", prec, fmt);
    // The first call only measures. The buffer gets one more byte for the terminating zero that
    // snprintf writes, and resize then drops it.
    int n = std::snprintf(nullptr, 0, spec, v);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec, v);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // signbit also catches negative zero, which therefore prints as "-0". The digit routines after
  // this work on the absolute value only.
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  std::string digits;
  int exp = 0;
  if (a == 0) {
    digits = "0";
  } else {
    ShortestDigits(a, &digits, &exp);
  }
  switch (fmt) {
    case 'e':
      return sign + ShortestE(digits, exp);
    case 'f':
      return sign + ShortestF(digits, exp);
    default:
      // Shortest %g switches to the exponent form from 1e+06 and below 1e-04.
      if (exp < -4 || exp >= 6) return sign + ShortestE(digits, exp);
      // 123456.0 has exponent 5 and prints as "123456", while 1234567.0 has exponent 6 and takes
      // the branch above to "1.234567e+06".
      return sign + ShortestF(digits, exp);
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

namespace {

// Quotes s between `quote` characters: the quote and backslash are escaped,
// control characters get their short escapes or \xHH, bytes that are not
// valid UTF-8 get \xHH, and code points that do not print get \uHHHH or
// \UHHHHHHHH.
std::string QuoteWith(std::string_view s, char quote) {
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only the quote character in use is escaped: an apostrophe passes unchanged through a
      // double-quoted text.
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: keep a valid printable sequence, escape anything else.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A length of 0 marks a stray continuation byte or an impossible lead byte. The size check
    // keeps the loop below from reading past the end when a sequence is cut short.
    bool valid = len != 0 && i + len <= s.size();
    uint32_t r = 0;
    if (valid) {
      // Keeps only the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
      // three and 0x07 for four.
      r = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        r = (r << 6) | (cc & 0x3F);
      }
      // Overlong forms, surrogates and out-of-range values are invalid.
      if (valid && ((len == 2 && r < 0x80) || (len == 3 && r < 0x800) ||
                    (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))) {
        valid = false;
      }
    }
    // Just one byte is escaped before scanning resumes, so valid text right after a bad byte
    // survives. A text ending in the bytes E2 82 yields \xe2\x82, one escape for each byte.
    if (!valid) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (!IsPrintRune(r)) {
      char buf[16];
      if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", r);
      }
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace

namespace detail {
void AppendStatus(std::string& out, const void* obj, const FmtSpec& spec) {
  const absl::Status& st = *static_cast<const absl::Status*>(obj);
  FmtArg a;
  a.kind = FmtArg::Kind::kStr;
  // The argument holds only a view, so msg has to live until AppendArg returns. The status code is
  // not part of the text.
  std::string msg = st.ok() ? "<nil>" : std::string(st.message());
  a.s = msg;
  AppendArg(out, a, spec);
}
}  // namespace detail

// Central dispatch by kind, also used by the list, map and optional helpers for their elements.
// The spec is passed on unchanged, so a width given for a list applies to each element and not to
// the whole.
void AppendArg(std::string& out, const FmtArg& arg, const FmtSpec& spec) {
  switch (arg.kind) {
    case FmtArg::Kind::kBool:
      Pad(out, arg.b ? "true" : "false", spec, false);
      return;
    case FmtArg::Kind::kInt: {
      bool neg = arg.i < 0;
      uint64_t mag = neg ? static_cast<uint64_t>(-(arg.i + 1)) + 1 : static_cast<uint64_t>(arg.i);
      AppendInt(out, neg, mag, spec);
      return;
    }
    case FmtArg::Kind::kUint:
      AppendInt(out, false, arg.u, spec);
      return;
    case FmtArg::Kind::kFloat:
      AppendFloat(out, arg.f, spec);
      return;
    case FmtArg::Kind::kStr:
      AppendStr(out, arg.s, spec);
      return;
    case FmtArg::Kind::kDuration:
      // Under 'd' a duration prints as its nanosecond count, so 1.5 s gives 1500000000. Other
      // verbs treat the duration text as a string, including its width and precision rules.
      if (spec.verb == 'd') {
        AppendInt(
            out, arg.i < 0,
            arg.i < 0 ? static_cast<uint64_t>(-(arg.i + 1)) + 1 : static_cast<uint64_t>(arg.i),
            spec);
      } else {
        std::string d = FormatDuration(std::chrono::nanoseconds(arg.i));
        AppendStr(out, d, spec);
      }
      return;
    case FmtArg::Kind::kCustom:
      arg.custom(out, arg.obj, spec);
      return;
    case FmtArg::Kind::kNil:
      Pad(out, "<nil>", spec, false);
      return;
  }
}

// Mistakes in the format do not throw; they show up as "%!" markers in the result. Arguments are
// consumed strictly from left to right, including those taken by '*'.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%08d"
    // means zero fill with width 8.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '0')
        spec.zero = true;
      else
        break;
    }
    if (i < n && format[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind == FmtArg::Kind::kInt)
        spec.width = static_cast<int>(args[argi].i);
      ++argi;
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      // A width of -1 means none was given, so the first digit starts from 0: "12" goes through 1
      // to 12.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, which differs from the -1 of no point at all.
      spec.prec = 0;
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FmtArg::Kind::kInt)
          spec.prec = static_cast<int>(args[argi].i);
        ++argi;
      }
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.prec = spec.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // After a '*' without an argument, argi can already be past the end, which is why the test is
    // not for equality.
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, args[argi++], spec);
  }
  // Surplus arguments are listed with their kind in default form: the format "%d" with 1 and "a"
  // gives "1%!(EXTRA string=a)". This also runs after a format that ended without a verb.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += KindName(args[k]);
      out += '=';
      AppendArg(out, args[k], FmtSpec{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // A blank is left out as soon as one neighbour is a text: "a", 1, 2 gives "a1 2". Values
    // printed through a String() method are of kind kCustom and so do not count as texts here.
    if (k > 0 && args[k].kind != FmtArg::Kind::kStr && args[k - 1].kind != FmtArg::Kind::kStr) {
      out += ' ';
    }
    AppendArg(out, args[k], FmtSpec{});
  }
  return out;
}

std::string SprintlnArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // Unlike SprintArgs, this separates texts as well, so "a", 1, 2 gives "a 1 2" and a line end.
    if (k > 0) out += ' ';
    AppendArg(out, args[k], FmtSpec{});
  }
  out += '\n';
  return out;
}

}  // namespace agent::core
