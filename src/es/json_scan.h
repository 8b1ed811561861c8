// A streaming JSON tokenizer for digests and answer summaries. It reads a
// byte view that may stop anywhere (a kept prefix of a body), keeps only a
// fixed-size container stack (nesting deeper than kMaxDepth is an error, so
// nothing recurses on outside input), allocates nothing and never throws.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent::es::detail {

enum class JsonTok : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // text(): the raw bytes between the quotes, escapes not decoded
  kString,  // a string value, raw as for kKey
  kNumber,  // text(): the number as written
  kTrue,
  kFalse,
  kNull,
  kEnd,    // one complete top-level value and nothing but white space after it
  kCut,    // the input stopped inside a value
  kError,  // not JSON, bytes after the value, or nesting deeper than kMaxDepth
};

class JsonLexer {
 public:
  // Bounds the container stack (one bit per level).
  static constexpr int kMaxDepth = 64;

  explicit JsonLexer(std::string_view in) : in_(in) {}

  // The next token. kEnd, kCut and kError are sticky.
  JsonTok Next();

  // After kBeginObject or kBeginArray: skips to the end of that container
  // without producing its tokens (a quick byte scan) and returns the
  // matching end token, or kCut / kError.
  JsonTok SkipContainer();

  std::string_view text() const { return text_; }
  // Containers open after the last token (the top-level object's members
  // are at depth 1).
  int depth() const { return depth_; }
  // The innermost open container is an array.
  [[gnu::always_inline]] bool in_array() const {
    return depth_ > 0 && ((arrays_ >> (depth_ - 1)) & 1) != 0;
  }
  size_t pos() const { return pos_; }

 private:
  enum class Want : uint8_t {
    kValue,
    kValueOrEndArray,
    kKeyOrEndObject,
    kKey,
    kColon,
    kCommaOrEnd,
    kDone
  };

  JsonTok Fail(JsonTok t) { return sticky_ = t; }
  JsonTok Value();
  JsonTok Close(char c);
  JsonTok AfterValue(JsonTok t);
  // Scans a string starting at the quote at pos_; sets text_ on success.
  JsonTok String(JsonTok as);
  void SkipSpace();

  std::string_view in_;
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t arrays_ = 0;  // bit i: container at depth i+1 is an array
  int depth_ = 0;
  Want want_ = Want::kValue;
  JsonTok sticky_ = JsonTok::kBeginObject;  // kBeginObject: not stopped
};

// The token functions are inline: digests and summaries call them once per
// token, which makes the call itself a good part of their cost. They are
// forced inline (plain `inline` is only a hint): in a link-time optimised
// build the compiler's inlining budget is a share of the whole program, and
// once the rest of the agent has used it these small functions stayed calls
// in the decoder's loops (a quarter more time per request/response pair).

// Byte classes as one bit test each: the form the compiler gives an
// if-chain only when it sees the chain before inlining, which link-time
// inlining does not guarantee.
[[gnu::always_inline]] inline bool JsonSpace(char c) {
  constexpr uint64_t kSpace =
      (uint64_t{1} << ' ') | (uint64_t{1} << '\n') | (uint64_t{1} << '\r') | (uint64_t{1} << '\t');
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kSpace >> u) & 1) != 0;
}

[[gnu::always_inline]] inline bool JsonNumberByte(char c) {
  // Bit k: the byte '+' + k ('+' is 43, 'e' is 101).
  constexpr uint64_t kNumber = [] {
    uint64_t m = 0;
    for (char b : std::string_view("0123456789-+.eE")) m |= uint64_t{1} << (b - '+');
    return m;
  }();
  const unsigned u = static_cast<unsigned char>(c) - static_cast<unsigned>('+');
  return u < 64 && ((kNumber >> u) & 1) != 0;
}

[[gnu::always_inline]] inline void JsonLexer::SkipSpace() {
  // Compact JSON first: the next byte is no blank.
  if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') [[likely]]
    return;
  while (pos_ < in_.size() && JsonSpace(in_[pos_])) ++pos_;
}

[[gnu::always_inline]] inline JsonTok JsonLexer::Next() {
  if (sticky_ != JsonTok::kBeginObject) return sticky_;
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(want_ == Want::kDone ? JsonTok::kEnd : JsonTok::kCut);
  const char c = in_[pos_];
  switch (want_) {
    case Want::kDone:
      return Fail(JsonTok::kError);
    case Want::kValue:
      return Value();
    case Want::kValueOrEndArray:
      if (c == ']') return Close(c);
      return Value();
    case Want::kKeyOrEndObject:
      if (c == '}') return Close(c);
      [[fallthrough]];
    case Want::kKey:
      if (c != '"') return Fail(JsonTok::kError);
      return String(JsonTok::kKey);
    case Want::kColon:
      // Only when the colon was not right after its key (see String).
      if (c != ':') return Fail(JsonTok::kError);
      ++pos_;
      want_ = Want::kValue;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(JsonTok::kCut);
      return Value();
    case Want::kCommaOrEnd:
      if (c == ']' || c == '}') return Close(c);
      if (c != ',') return Fail(JsonTok::kError);
      // The separator, then the token after it in the same call.
      ++pos_;
      want_ = in_array() ? Want::kValue : Want::kKey;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(JsonTok::kCut);
      if (want_ == Want::kValue) return Value();
      if (in_[pos_] != '"') return Fail(JsonTok::kError);
      return String(JsonTok::kKey);
  }
  return Fail(JsonTok::kError);
}

[[gnu::always_inline]] inline JsonTok JsonLexer::Value() {
  const char c = in_[pos_];
  if (c == '{' || c == '[') {
    if (depth_ >= kMaxDepth) return Fail(JsonTok::kError);
    ++pos_;
    const uint64_t bit = uint64_t{1} << depth_;
    arrays_ = c == '[' ? (arrays_ | bit) : (arrays_ & ~bit);
    ++depth_;
    want_ = c == '[' ? Want::kValueOrEndArray : Want::kKeyOrEndObject;
    return c == '[' ? JsonTok::kBeginArray : JsonTok::kBeginObject;
  }
  if (c == '"') return AfterValue(String(JsonTok::kString));
  if (c == '-' || (c >= '0' && c <= '9')) {
    const size_t start = pos_;
    while (pos_ < in_.size() && JsonNumberByte(in_[pos_])) ++pos_;
    // A number that runs to the end of the input may go on in the bytes that
    // were not kept, unless it is the whole document.
    if (pos_ >= in_.size() && depth_ > 0) return Fail(JsonTok::kCut);
    text_ = std::string_view(in_.data() + start, pos_ - start);
    return AfterValue(JsonTok::kNumber);
  }
  static constexpr struct {
    std::string_view word;
    JsonTok tok;
  } kWords[] = {{"true", JsonTok::kTrue}, {"false", JsonTok::kFalse}, {"null", JsonTok::kNull}};
  for (const auto& w : kWords) {
    if (c != w.word[0]) continue;
    const size_t have = std::min(w.word.size(), in_.size() - pos_);
    // memcmp, not substr and ==: those stayed calls in link-time optimised
    // builds.
    if (std::memcmp(in_.data() + pos_, w.word.data(), have) != 0) return Fail(JsonTok::kError);
    if (have < w.word.size()) return Fail(JsonTok::kCut);
    pos_ += w.word.size();
    return AfterValue(w.tok);
  }
  return Fail(JsonTok::kError);
}

// The index of the first c in p[i, n), or n: sixteen bytes at a time where
// SSE2 is there (all of x86-64), else eight. The strings and lines searched
// are mostly too short for a memchr call to pay.
[[gnu::always_inline]] inline size_t FindByte(const char* p, size_t i, size_t n, char c) {
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t pattern = kOnes * static_cast<uint8_t>(c);
  while (std::endian::native == std::endian::little && i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ pattern;
    // The lowest set bit marks the first zero byte of x (higher ones may be
    // false alarms).
    const uint64_t hit = (x - kOnes) & ~x & kHigh;
    if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
    i += 8;
  }
#endif
  while (i < n && p[i] != c) ++i;
  return i;
}

// The index of the first '"' or '\\' in p[i, n), or n: sixteen bytes at a
// time where SSE2 is there (all of x86-64), as a string is mostly one step.
[[gnu::always_inline]] inline size_t FindQuoteOrBackslash(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// The index of the quote that closes the string opened by the quote at
// p[open], or n when the bytes stop inside it. A backslash escapes the byte
// after it.
[[gnu::always_inline]] inline size_t JsonStringEnd(const char* p, size_t open, size_t n) {
  size_t i = open + 1;
  while (true) {
    i = FindQuoteOrBackslash(p, i, n);
    if (i >= n) return n;
    if (p[i] == '"') return i;
    i += 2;
  }
}

[[gnu::always_inline]] inline JsonTok JsonLexer::String(JsonTok as) {
  const size_t end = JsonStringEnd(in_.data(), pos_, in_.size());
  if (end >= in_.size()) return Fail(JsonTok::kCut);
  text_ = std::string_view(in_.data() + pos_ + 1, end - pos_ - 1);
  pos_ = end + 1;
  if (as == JsonTok::kKey) {
    // The colon is taken with its key when it is there: the value is then
    // the next call's only work.
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ':') {
      ++pos_;
      want_ = Want::kValue;
    } else {
      want_ = Want::kColon;
    }
  }
  return as;
}

[[gnu::always_inline]] inline JsonTok JsonLexer::AfterValue(JsonTok t) {
  if (t == JsonTok::kCut || t == JsonTok::kError) return t;
  want_ = depth_ == 0 ? Want::kDone : Want::kCommaOrEnd;
  return t;
}

[[gnu::always_inline]] inline JsonTok JsonLexer::Close(char c) {
  if (depth_ == 0 || in_array() != (c == ']')) return Fail(JsonTok::kError);
  ++pos_;
  --depth_;
  return AfterValue(c == ']' ? JsonTok::kEndArray : JsonTok::kEndObject);
}

// The index of the first '"', '{', '}', '[' or ']' in p[i, n), or n: the
// bytes a skipped container is read for, sixteen at a time where SSE2 is
// there. Setting bit 5 turns '[' and ']' into '{' and '}' and no other byte
// into either.
[[gnu::always_inline]] inline size_t FindQuoteOrBracket(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_or_si128(v, bit5);
    const int hits = _mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(b, open), _mm_cmpeq_epi8(b, close))));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']') return i;
  }
  return n;
}

[[gnu::always_inline]] inline JsonTok JsonLexer::SkipContainer() {
  if (sticky_ != JsonTok::kBeginObject || depth_ == 0) return Next();
  const bool array = in_array();
  // Nesting inside the skipped container is only counted, so it needs no
  // stack and has no depth limit; brackets mismatched inside it go unnoticed.
  size_t nest = 0;
  while (true) {
    pos_ = FindQuoteOrBracket(in_.data(), pos_, in_.size());
    if (pos_ >= in_.size()) break;
    const char c = in_[pos_];
    if (c == '"') {
      const JsonTok t = String(JsonTok::kString);
      if (t == JsonTok::kCut) return t;
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++nest;
    } else {
      if (nest == 0) {
        if ((c == ']') != array) return Fail(JsonTok::kError);
        --depth_;
        return AfterValue(array ? JsonTok::kEndArray : JsonTok::kEndObject);
      }
      --nest;
    }
  }
  return Fail(JsonTok::kCut);
}

// Parses a JSON number's leading unsigned integer part, saturating; 0 for
// anything negative or not a number.
uint64_t JsonUint(std::string_view number);

// Appends s to out with %XX escapes decoded, stopping once out holds max
// bytes; a broken escape is kept as written.
void PercentDecode(std::string_view s, std::string* out, size_t max);

// Replaces control bytes and bytes that do not form valid UTF-8 with '?', so
// that names taken from the wire are safe in JSON, logs and metric names.
void SanitizeUtf8(std::string* s);
void SanitizeUtf8(char* s, size_t n);

}  // namespace agent::es::detail
