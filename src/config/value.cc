/*
 * Converts option texts to typed values and back. The Parse functions do the work on plain text
 * and return a value or an error; the adapters' Set methods call them and write to the bound
 * variable only on success. ParseInt and ParseUint share one path: sign, then TakeBase for the
 * prefix, then ParseMagnitude for the digits, and last the check against the bit width. The list,
 * choice, delimiter and bundle types keep their own state and likewise change it only once a text
 * is accepted.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/format.h"

namespace agent::config {
namespace {

// Letters count on from 10 in either case. The 99 lies above every base in use, so the caller's
// single test `d >= base` refuses foreign characters and too-large digits alike.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits off a base prefix. Returns the base and leaves the digits in *s.
int TakeBase(std::string_view* s, bool* prefixed) {
  *prefixed = false;
  // "0x1F" leaves "1F" with base 16, and "017" leaves "17" with base 8, which is 15. A lone "0" is
  // too short for a prefix; the callers answer it before they get here.
  if (s->size() >= 2 && (*s)[0] == '0') {
    char c = (*s)[1];
    if (c == 'x' || c == 'X') {
      s->remove_prefix(2);
      *prefixed = true;
      return 16;
    }
    if (c == 'b' || c == 'B') {
      s->remove_prefix(2);
      *prefixed = true;
      return 2;
    }
    if (c == 'o' || c == 'O') {
      s->remove_prefix(2);
      *prefixed = true;
      return 8;
    }
    s->remove_prefix(1);
    *prefixed = true;  // a leading 0 counts as an octal prefix
    return 8;
  }
  return 10;
}

// Bad syntax outranks overflow: a text that is both too large and malformed is reported as
// malformed.
enum class NumErr { kOk, kSyntax, kRange };

// Magnitude of the digits in s (after sign and prefix handling).
NumErr ParseMagnitude(std::string_view s, bool prefixed, int base, uint64_t* out) {
  uint64_t v = 0;
  // Once set, v stays as it is but the scan goes on, so that a bad character further along is
  // still found.
  bool range = false;
  bool any = false;
  // "_" may stand only between two digits or between the prefix and a digit.
  bool prev_ok_for_underscore = prefixed;
  bool prev_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // With a prefix, "0x_1F" and "0x1_F" pass while "0x1__F" does not; the check after the loop
      // refuses "0x1F_".
      if (!prev_ok_for_underscore || prev_underscore) return NumErr::kSyntax;
      prev_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return NumErr::kSyntax;
    any = true;
    prev_underscore = false;
    prev_ok_for_underscore = true;
    if (!range) {
      // Tests v * base + d against the maximum without computing it, as the product could wrap. In
      // base 10 with v = 1844674407370955161, the digit 5 still fits (18446744073709551615) and
      // the digit 6 is out of range.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                  static_cast<uint64_t>(base)) {
        range = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (prev_underscore) return NumErr::kSyntax;
  if (!any) {
    // "0" alone reaches here with an empty remainder after the octal prefix.
    if (!prefixed) return NumErr::kSyntax;
  }
  *out = v;
  return range ? NumErr::kRange : NumErr::kOk;
}

absl::Status RangeError() { return absl::OutOfRangeError("value out of range"); }

}  // namespace

// Matches these twelve spellings exactly; "tRUE", surrounding blanks and an empty text are
// refused.
absl::StatusOr<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return absl::InvalidArgumentError("not a boolean (use true or false)");
}

// Works on the unsigned magnitude and applies the sign last, because the negative range reaches
// one further than the positive. A second sign, as in "--5", fails as a bad digit. `bits` must be
// from 1 to 64 for the shift to be defined.
absl::StatusOr<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return absl::InvalidArgumentError("not an integer");
  bool prefixed;
  // "0x" alone is not a number; a lone "0" is.
  if (d == "0") return 0;
  int base = TakeBase(&d, &prefixed);
  if (d.empty() && base != 8) return absl::InvalidArgumentError("not an integer");
  uint64_t mag = 0;
  NumErr e = ParseMagnitude(d, prefixed, base, &mag);
  if (e == NumErr::kSyntax) return absl::InvalidArgumentError("not an integer");
  // For 8 bits the cutoff is 128: 127 and -128 pass, 128 and -129 do not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (e == NumErr::kRange || (!neg && mag >= cutoff) || (neg && mag > cutoff)) {
    return RangeError();
  }
  // Negating in unsigned arithmetic avoids signed overflow for the smallest value, whose magnitude
  // has no positive int64_t.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s, int bits) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  // Any minus sign is refused here, so "-0" is an error too.
  if (d.empty() || d[0] == '-') return absl::InvalidArgumentError("not an unsigned integer");
  if (d == "0") return 0;
  bool prefixed;
  int base = TakeBase(&d, &prefixed);
  if (d.empty() && base != 8) return absl::InvalidArgumentError("not an unsigned integer");
  uint64_t mag = 0;
  NumErr e = ParseMagnitude(d, prefixed, base, &mag);
  if (e == NumErr::kSyntax) return absl::InvalidArgumentError("not an unsigned integer");
  // The width is tested first because shifting by 64 is undefined; at 64 bits kRange already
  // covers every overflow. For 8 bits, 255 passes and 256 does not.
  if (e == NumErr::kRange || (bits < 64 && mag >= (uint64_t{1} << bits))) return RangeError();
  return mag;
}

absl::StatusOr<double> ParseFloat(std::string_view s) {
  // strtod skips leading blanks, and for an empty text it would stop at the end at once, which
  // looks like success below. Both are refused up front.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
      s.front() == '\r' || s.front() == '\f' || s.front() == '\v') {
    return absl::InvalidArgumentError("not a number");
  }
  // strtod needs a terminating null, which a string_view does not promise.
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return absl::InvalidArgumentError("not a number");
  // ERANGE is also set for results too small to represent, and those are accepted; only overflow
  // such as "1e999" is refused. A literal "inf" does not set errno and passes, so callers that
  // need a finite number must check for it.
  if (errno == ERANGE && std::isinf(v)) return RangeError();
  return v;
}

// Each round of the loop takes one number with its unit off the front and adds it to the total:
// "1m30s" is 60000000000 + 30000000000 ns. The sign is read once and applies to the whole sum.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const auto bad = [] {
    return absl::InvalidArgumentError("not a duration (a number with a unit, such as 5s or 1m30s)");
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d == "0") return std::chrono::nanoseconds(0);
  if (d.empty()) return bad();
  // Totals are kept in unsigned nanoseconds; 2^63 is the limit either way.
  const uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!d.empty()) {
    if (!(d[0] == '.' || (d[0] >= '0' && d[0] <= '9'))) return bad();
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t i = 0;
    bool digits = false;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
      digits = true;
      // Stops before the multiplication can wrap. The result may pass 2^63 by a little, which
      // still fits the unsigned type and is caught by the range checks further down.
      if (whole > (kLimit - 1) / 10)
        whole_overflow = true;
      else
        whole = whole * 10 + static_cast<uint64_t>(d[i] - '0');
      ++i;
    }
    // The fraction is frac / scale: ".25" gives 25 and 100. Ending the accumulation early keeps
    // frac below 2^53, where a double holds every integer exactly.
    uint64_t frac = 0;
    double scale = 1;
    if (i < d.size() && d[i] == '.') {
      ++i;
      while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
        digits = true;
        if (frac < (uint64_t{1} << 53) / 10) {  // further digits cannot matter
          frac = frac * 10 + static_cast<uint64_t>(d[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    // ".5s" and "1.s" are accepted, but a lone point as in ".s" has no digit and is not.
    if (!digits || whole_overflow) return bad();
    // The unit runs to the next digit or point. A missing unit, or a blank as in "1 s", matches
    // none of the names below and is refused.
    size_t u = i;
    while (u < d.size() && d[u] != '.' && !(d[u] >= '0' && d[u] <= '9')) ++u;
    std::string_view unit = d.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ull;
    else if (unit == "m")
      mult = 60ull * 1000000000ull;
    else if (unit == "h")
      mult = 3600ull * 1000000000ull;
    else
      return bad();
    // Checked by division so that the product cannot wrap: 2562047h fits, 2562048h does not.
    if (whole > kLimit / mult) return RangeError();
    uint64_t v = whole * mult;
    // Parts of a nanosecond are cut off: "0.5h" adds 1800000000000, while "1.5ns" stays 1.
    if (frac > 0)
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
    // v is compared first, which keeps `kLimit - v` from wrapping.
    if (v > kLimit || total > kLimit - v) return RangeError();
    total += v;
    d.remove_prefix(u);
  }
  // A total of exactly 2^63 exists only as a negative value, the smallest int64_t.
  if (!neg && total >= kLimit) return RangeError();
  int64_t ns = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(ns);
}

// --- framework value types --------------------------------------------------

absl::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Treats the end of the text as a last comma, so the final piece needs no code of its own;
    // start then becomes size + 1 and ends the loop. "a,,b" gives a and b, and blanks around a
    // piece are kept.
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return absl::InvalidArgumentError("empty list");
  items_ = std::move(items);
  return absl::OkStatus();
}

// Set reads this text back to the same list as long as no item is empty or contains a comma; items
// given to a constructor are not checked for that.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

// The match is exact, case included. A refused text leaves the earlier choice in place.
absl::Status StringChoose::Set(std::string_view text) {
  for (const std::string& o : options_) {
    if (o == text) {
      choice_ = o;
      return absl::OkStatus();
    }
  }
  return absl::InvalidArgumentError("value not allowed");
}

// pair_ starts as two blanks, so first() and second() have characters to read even when Set
// refuses `def`, whose error is dropped here.
DelimiterPair::DelimiterPair(std::string_view def) : pair_("  ") { (void)Set(def); }

absl::Status DelimiterPair::Set(std::string_view text) {
  if (text.size() > 2) return absl::InvalidArgumentError("too many delimiters provided");
  std::string p(text);
  // Pads to the fixed length the accessors index into: "=" becomes "= " and an empty text two
  // blanks.
  p.resize(2, ' ');
  pair_ = std::move(p);
  return absl::OkStatus();
}

// Records only the preset's name; its settings are worked out on request by Expansion. An unknown
// name keeps the earlier selection.
absl::Status Bundle::Set(std::string_view text) {
  if (!HasPreset(text)) {
    return absl::InvalidArgumentError("invalid bundle value " + std::string(text));
  }
  selected_ = std::string(text);
  return absl::OkStatus();
}

// Settings split at the first "=", so "a=b=c" gives a the text "b=c". When a preset names the same
// option twice, the later entry wins.
std::map<std::string, std::string> Bundle::ExpansionOf(std::string_view preset) const {
  std::map<std::string, std::string> out;
  auto it = presets_.find(std::string(preset));
  if (it == presets_.end()) return out;
  for (const std::string& setting : it->second) {
    size_t eq = setting.find('=');
    if (eq == std::string::npos) {
      out[setting] = "true";
    } else {
      out[setting.substr(0, eq)] = setting.substr(eq + 1);
    }
  }
  return out;
}

std::map<std::string, std::string> Bundle::Expansion() const {
  if (selected_.empty()) return {};
  return ExpansionOf(selected_);
}

// --- adapters ----------------------------------------------------------------

absl::Status BoolValue::Set(std::string_view text) {
  // Parsing into a local first means that a refused text leaves the bound variable, and so its
  // default, untouched. The other adapters below follow the same order.
  auto v = ParseBool(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

absl::Status FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

std::string FloatValue::String() const { return core::FormatFloat(*p_, 'g', -1); }

absl::Status DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

std::string DurationValue::String() const { return core::FormatDuration(*p_); }

absl::Status MinFloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  // isfinite is needed besides the comparison because `NaN < min_` is false and would let NaN
  // through. ok() must come first, as an error result has no value to read.
  if (!v.ok() || !std::isfinite(*v) || *v < min_) {
    return absl::InvalidArgumentError("expected a number of at least " +
                                      core::FormatFloat(min_, 'g', -1));
  }
  *p_ = *v;
  return absl::OkStatus();
}

std::string MinFloatValue::String() const { return core::FormatFloat(*p_, 'g', -1); }

absl::Status NonNegativeDurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v.ok()) return v.status();
  // Looks at the parsed count rather than the sign in the text, so "-0s" is accepted as zero.
  if (v->count() < 0) return absl::InvalidArgumentError("expected a duration of at least 0s");
  *p_ = *v;
  return absl::OkStatus();
}

std::string NonNegativeDurationValue::String() const { return core::FormatDuration(*p_); }

}  // namespace agent::config
